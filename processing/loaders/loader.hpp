// A loader reads one statement file and hands each transaction to the sink as it goes; a
// failure of the whole file throws, and rows already delivered stay delivered. With it come
// the record, the error kinds and the helpers every loader turns statement cells with.
#pragma once

#include <functional>

#include "processing/account_last4.hpp"
#include "processing/amounts.hpp"
#include "processing/dates.hpp"
#include "processing/errors.hpp"
#include "processing/text_files.hpp"
#include "processing/transaction.hpp"
#include "processing/transfers.hpp"
#include "processing/vendor_keys.hpp"

namespace dkt {

using Sink = std::function<void(Transaction&&)>;
using Loader = std::function<void(const fs::path&, const Sink&)>;

}  // namespace dkt
