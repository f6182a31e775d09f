// Pending SimpleFIN rows the bridge is still to be asked about, as the stored months hold them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dkt {

// The days before a pending row's day that its posted form may be dated (a hotel's hold posts
// dated the day before the hold began): a fetch tells the row gone only when it asked for those
// days too, and the window reaches back that far.
inline constexpr int kPostedDaysBefore = 7;

// The date of the oldest pending SimpleFIN row dated `since` (YYYY-MM-DD) or later in the
// months stored under `processed`, of those stored with their account's id: a row that
// counts or that the user deleted, or one the program set out as replaced while no other row
// of its transaction is stored, as a fetch that no longer listed it leaves it. Nothing when there
// is none; a month that cannot be read tells nothing.
std::optional<std::string> oldest_open_pending_date(const std::filesystem::path& processed,
                                                    std::string_view since);

}  // namespace dkt
