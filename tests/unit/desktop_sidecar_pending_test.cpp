// Goes together with src/commands/sidecar_commands_pending.cpp.
#include "desktop_test_support.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

TEST(PendingSidecarCommands, AnswerNotAvailableYetOnceTheirArgumentsAreRead) {
  Desk desk;
  const std::vector<std::pair<std::string, std::string>> pending = {
      {"process_input_folder", R"({"args": {}})"},
      {"recat_transaction",
       R"({"args": {"month": "m", "tx_id": "t", "category": "c", "subcategory": "s"}})"},
      {"delete_transaction", R"({"args": ["m", "t"]})"},
      {"resolve_recon", R"({"args": {"month": "m", "issue_index": -1}})"},
  };
  for (const auto& [name, args] : pending) {
    EXPECT_EQ(desk.error(name, args), name + " is not available yet");
  }
}

}  // namespace
}  // namespace dkt::desktop
