// A loader reads one statement file and hands each transaction to the sink as it goes; a
// failure of the whole file throws, and rows already delivered stay delivered. With it come
// the record, the error kinds and the helpers every loader turns statement cells with.
#pragma once

#include <functional>

#include "processing/errors.hpp"
#include "processing/records/account_last4.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/transaction.hpp"
#include "processing/records/transfers.hpp"
#include "processing/records/vendor_keys.hpp"
#include "processing/storage/text_files.hpp"

namespace dkt {

using Sink = std::function<void(Transaction&&)>;
using Loader = std::function<void(const fs::path&, const Sink&)>;

}  // namespace dkt
