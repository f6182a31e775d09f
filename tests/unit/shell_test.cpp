// The shell's build step and page serving: markers, joined scripts, hashes, the fall-back
// lookup, nonces and the policy sent with a page, the icon, the permission split and the
// script that hands a long reply to the page.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "src/shell/context.hpp"
#include "src/shell/navigation.hpp"
#include "src/shell/page_build.hpp"
#include "src/shell/page_scripts.hpp"
#include "src/shell/serve.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace dkt::shell {
namespace {

namespace fs = std::filesystem;

std::string no_files(const std::string& name) {
  throw std::runtime_error("unexpected " + name);
}

TEST(PageBuild, MarksLibrariesAndStylesAndHashesInlineScripts) {
  const std::string page =
      "<html><head><STYLE>b{}</STYLE>"
      "<script src=\"https://cdn.example/a.js\"></script>"
      "<script src=\"vendor/b.js\" integrity=\"x\"></script>"
      "<script src=\"tour.js\"></script>"
      "<!-- <script>not a script</script> -->"
      "<script>let a = 1;</script><script></script>"
      "<script type=\"module\">let b = '<style>';</script></head></html>";
  BuiltPage built = build_page(page, no_files);
  EXPECT_EQ(built.html,
            "<html><head><STYLE nonce=\"__DKT_STYLE_NONCE__\">b{}</STYLE>"
            "<script nonce=\"__DKT_SCRIPT_NONCE__\" src=\"https://cdn.example/a.js\"></script>"
            "<script nonce=\"__DKT_SCRIPT_NONCE__\" src=\"vendor/b.js\" integrity=\"x\"></script>"
            "<script src=\"tour.js\"></script>"
            "<!-- <script>not a script</script> -->"
            "<script>let a = 1;</script><script></script>"
            "<script type=\"module\">let b = '<style>';</script></head></html>");
  EXPECT_EQ(built.hashes, (std::vector<std::string>{script_hash("let a = 1;"),
                                                    script_hash("let b = '<style>';")}));
}

TEST(PageBuild, JoinsScriptFilesInOrderAndHashesTheJoinedText) {
  std::map<std::string, std::string> files = {{"d/a.js", "const a = 1;"},
                                              {"d/b.js", "const b = 2;"}};
  auto read = [&](const std::string& name) { return files.at(name); };
  BuiltPage built = build_page("<body><script data-join=\"d/a.js  d/b.js\"></script></body>", read);
  EXPECT_EQ(built.html, "<body><script>const a = 1;\nconst b = 2;</script></body>");
  EXPECT_EQ(built.hashes, std::vector<std::string>{script_hash("const a = 1;\nconst b = 2;")});

  files["d/a.js"] = "x = '</script>';";
  EXPECT_THROW(build_page("<script data-join=\"d/a.js\"></script>", read), std::runtime_error);
}

TEST(PageBuild, RefusesPagesItCannotTakeApart) {
  for (const char* page : {"<script>never closed", "<style a=\"b>", "<script src=x"}) {
    SCOPED_TRACE(page);
    EXPECT_THROW(build_page(page, no_files), std::runtime_error);
  }
}

TEST(PageBuild, HashIsStandardBase64OfSha256) {
  // echo -n 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(Serving, FallsBackToHtmlThenIndexThenTheStartPage) {
  AppContext context = build_context();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {{"/index.html", "/index.html"}, {"/help", "/help.html"}, {"/help/", "/index.html"},
               {"/no-such", "/index.html"},    {"/", "/index.html"},    {"/tour.js", "/tour.js"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Asset* asset = find_asset(context, c.request);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.served);
  }
}

TEST(Serving, FillsEachMarkerWithItsOwnNonceAndListsThemInThePolicy) {
  AppContext context = build_context();
  std::uint64_t next = 41;
  auto counting = [&] { return ++next; };
  ServedFile page = serve_asset(context, *find_asset(context, "/index.html"), counting);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.body.find(kScriptNoncePlaceholder), std::string::npos);
  EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(page.body.find("nonce=\"42\""), std::string::npos);
  EXPECT_NE(page.body.find("nonce=\"43\""), std::string::npos);
  EXPECT_NE(page.body.find("nonce=\"44\""), std::string::npos);
  ASSERT_TRUE(page.policy);

  const Asset& index = context.assets.at("/index.html");
  ASSERT_EQ(index.hashes.size(), 1u);
  ASSERT_EQ(context.global_hashes.size(), 1u);
  std::string scripts =
      "script-src 'self' 'unsafe-inline' https://cdn.jsdelivr.net "
      "https://cdn.plaid.com https://*.plaid.com 'nonce-42' 'nonce-43' " +
      std::string(context.global_hashes[0]) + " " + std::string(index.hashes[0]);
  EXPECT_NE(page.policy->find(scripts + "; "), std::string::npos) << *page.policy;
  EXPECT_NE(page.policy->find("style-src 'self' 'unsafe-inline' https://cdn.jsdelivr.net "
                              "https://cdn.plaid.com https://*.plaid.com 'nonce-44'; "),
            std::string::npos);
  EXPECT_EQ(page.policy->rfind("default-src 'self' dkt: asset: blob: data:; ", 0), 0u)
      << *page.policy;
  // Only our own pages may frame our pages.
  EXPECT_TRUE(page.policy->ends_with("; frame-ancestors 'self'")) << *page.policy;

  ServedFile again = serve_asset(context, *find_asset(context, "/index.html"), counting);
  EXPECT_NE(again.body.find("nonce=\"45\""), std::string::npos);
}

TEST(Serving, ScriptsAndLibrariesGoOutWithoutAPolicy) {
  AppContext context = build_context();
  for (const char* path : {"/tour.js", "/vendor/chart.umd.min.js", "/vendor/mermaid.min.css"}) {
    SCOPED_TRACE(path);
    ServedFile file = serve_asset(context, context.assets.at(path));
    EXPECT_FALSE(file.policy);
    EXPECT_FALSE(file.body.empty());
  }
  EXPECT_TRUE(context.assets.at("/help.html").hashes.empty());
}

TEST(Serving, SystemNoncesDiffer) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(system_random_u64());
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Serving, CorruptStoredBytesAreAnError) {
  EXPECT_THROW(brotli_decode("not brotli at all"), std::runtime_error);
}

TEST(Context, IdentityWindowAndIcon) {
  AppContext context = build_context();
  EXPECT_EQ(context.identity.product_name, "Ducatly");
  EXPECT_EQ(context.identity.version, "0.1.20");
  EXPECT_EQ(context.identity.identifier, "com.orvandel.ducatly");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.url, "index.html");
  EXPECT_EQ(std::tie(context.window.width, context.window.height), std::make_tuple(1280, 820));
  EXPECT_EQ(std::tie(context.window.min_width, context.window.min_height),
            std::make_tuple(880, 620));

  ASSERT_EQ(context.icon_rgba.size(), 65536u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &context.icon_rgba[(y * 128 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> disc{0xC9, 0x75, 0x59, 255}, paper{0xFA, 0xF7, 0xF0, 255};
  EXPECT_EQ(pixel(64, 64), disc);
  EXPECT_EQ(pixel(64, 14), disc);   // distance 50: on the edge, inside
  EXPECT_EQ(pixel(64, 13), paper);  // distance 51
  EXPECT_EQ(pixel(0, 0), paper);
  EXPECT_EQ(pixel(99, 99), disc);     // 35^2 * 2 = 2450
  EXPECT_EQ(pixel(100, 100), paper);  // 36^2 * 2 = 2592
}

TEST(Context, PermissionsAllowQueriesDialogsAndWebLinksButNoFilesOrProcesses) {
  AppContext context = build_context();
  for (const char* allowed : {"plugin:dialog|confirm", "plugin:dialog|message", "dialog|save",
                              "plugin:shell|open", "plugin:event|listen", "plugin:window|title",
                              "plugin:app|version", "plugin:webview|internal_toggle_devtools"}) {
    EXPECT_TRUE(is_permitted(context, allowed)) << allowed;
  }
  for (const char* refused : {"plugin:fs|read_file", "plugin:shell|execute", "plugin:shell|spawn",
                              "plugin:window|set_size", "plugin:window|close",
                              "plugin:webview|navigate", "load_bundle", ""}) {
    EXPECT_FALSE(is_permitted(context, refused)) << refused;
  }
  size_t window_family = 0;
  for (const auto& name : context.permitted) window_family += name.rfind("window|", 0) == 0;
  EXPECT_EQ(window_family, 28u);
  EXPECT_EQ(context.permitted.size(), 8u + 4 + 1 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28);
}

TEST(Navigation, TheMainFrameKeepsToOurPagesAndFramesToTheLinkingHosts) {
  const AppContext context = build_context();
  const auto load = NavigationVerdict::load;
  const auto browser = NavigationVerdict::open_in_browser;
  const auto refuse = NavigationVerdict::refuse;
  struct Case {
    const char* uri;
    NavigationVerdict asked;       // before the frame is known
    NavigationVerdict main_frame;  // the main frame's document
  };
  const Case cases[] = {
      {"dkt://app/index.html", load, load},
      {"dkt://app/help.html#plaid", load, load},
      {"dkt://apple/index.html", refuse, refuse},
      {"dkt://app", refuse, refuse},
      {"http://127.0.0.1:8000/page.html", browser, browser},
      {"https://example.com/", browser, browser},
      {"https://cdn.plaid.com/link/v2/stable/link.html", load, browser},
      {"https://secure.plaid.com/oauth", load, browser},
      {"https://plaid.com/", load, browser},
      {"https://evilplaid.com/", browser, browser},
      {"https://cdn.plaid.com.example.net/", browser, browser},
      {"http://cdn.plaid.com/", browser, browser},
      {"about:blank", load, refuse},
      {"mailto:someone@example.com", refuse, refuse},
      {"file:///etc/passwd", refuse, refuse},
      {"data:text/html,<b>x</b>", refuse, refuse},
      {"javascript:alert(1)", refuse, refuse},
      {"", refuse, refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(judge_navigation(context, c.uri), c.asked);
    EXPECT_EQ(judge_main_frame(c.uri), c.main_frame);
  }
}

TEST(AssetBuild, SameInputsGiveSameBytesAndPagesDecodeToTheirSourcePlusMarkers) {
  dkt::test::TempDir dir;
  fs::path bin = DKT_BIN_DIR;
  fs::path pages = fs::path(DKT_SOURCE_DIR) / "pages";
  fs::path vendor = DKT_VENDOR_DIR;
  for (const char* out : {"a.cpp", "b.cpp"}) {
    auto run = dkt::test::run_program({(bin / "dkt-asset-build").string(), pages.string(),
                                       vendor.string(), (dir.path() / out).string()});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(dkt::test::read_file(dir.path() / "a.cpp"), dkt::test::read_file(dir.path() / "b.cpp"));

  AppContext context = build_context();
  std::string help_source = dkt::test::read_file(pages / "help.html");
  std::string help = brotli_decode(context.assets.at("/help.html").stored);
  std::string without_markers =
      std::regex_replace(help, std::regex(" nonce=\"__DKT_STYLE_NONCE__\""), "");
  EXPECT_EQ(without_markers, help_source);
  EXPECT_EQ(brotli_decode(context.assets.at("/tour.js").stored),
            dkt::test::read_file(pages / "tour.js"));
  EXPECT_EQ(brotli_decode(context.assets.at("/vendor/gridjs.umd.js").stored),
            dkt::test::read_file(vendor / "gridjs.umd.js"));
}

// The handover script's argument is JSON itself: the reply whole, or as text when script would
// read a "__proto__" key in it as a prototype; a reply given in pieces is read as one.
TEST(Handover, CarriesTheReplyWholeOrAsTextWhenItMayNameAPrototype) {
  struct Case {
    std::string reply;
    bool as_text;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"value":{"vendor":"Caf\u00e9 \"q\" \\ \u0000"}})", false},
      {R"({"ok":true,"value":{"__proto__":{"x":1}}})", true},
      {R"({"ok":true,"value":{"\u005f_proto__":1}})", true},
      {R"({"ok":true,"value":{"__\u0070roto__":1}})", true},
      {"{\"ok\":false,\n\"error\":\"a\\tb\"}", false},
      {"{\"ok\":true,\"value\":[\"__proto__\",\n\"x\\\"y\"]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(may_name_proto(c.reply), c.as_text);
    std::string script = handover_script(7, {c.reply});
    // Cut anywhere, even inside a key or an escape, the pieces make the same script.
    for (std::size_t cut = 0; cut <= c.reply.size(); ++cut) {
      const std::string_view reply = c.reply;
      ASSERT_EQ(handover_script(7, {reply.substr(0, cut), reply.substr(cut)}), script) << cut;
    }
    const std::string head = "window.__DKT_INTERNALS__.settle(";
    ASSERT_EQ(script.rfind(head, 0), 0u);
    ASSERT_EQ(script.substr(script.size() - 2), ");");
    nlohmann::json argument =
        nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 2));
    EXPECT_EQ(argument["serial"], 7);
    if (c.as_text) {
      EXPECT_EQ(argument["text"], c.reply);
    } else {
      EXPECT_EQ(argument["reply"], nlohmann::json::parse(c.reply));
    }
  }
}

}  // namespace
}  // namespace dkt::shell
