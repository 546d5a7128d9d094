// Installation settings: defaults without secrets, the file, environment overrides, errors that
// never show a value, and a token file that only its owner can read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "brivane_firmware_api/cloud/settings.hpp"

namespace fs = std::filesystem;
using brivane_firmware_api::EnvLookup;
using brivane_firmware_api::InstallationSettings;
using brivane_firmware_api::load_installation_settings;
using brivane_firmware_api::save_installation_settings;
using brivane_firmware_api::SettingsError;

namespace {

// A new fixture object is built for each test, so tests share no directory. The member file is
// just a path until a test writes to it; a test that skips write() therefore loads from a file
// that does not exist.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavo-settings-XXXXXX").string();
    // mkdtemp overwrites the X's in the buffer it is given, so pattern has to be a writable
    // string, and it holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    file = dir / "settings.cfg";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Stands in for the process environment, so results do not depend on the machine's own
  // variables. emplace keeps a HOME that the test passed itself. The lambda owns a copy of the map
  // and outlives this call. It answers nullopt for an unset name but an empty string for one set
  // to nothing, a difference the override test relies on.
  EnvLookup env_of(std::map<std::string, std::string> vars) {
    vars.emplace("HOME", "/home/tester");
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load.
  void write(const std::string& text) { std::ofstream(file) << text; }
  unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  fs::path dir;
  fs::path file;
};

TEST_F(SettingsTest, DefaultsHoldNoSecretAndNoServiceAddress) {
  InstallationSettings s = load_installation_settings(file, env_of({}));
  EXPECT_EQ(s.dms_token, "");
  EXPECT_EQ(s.dms_url, "");
  EXPECT_EQ(s.upload_url, "");
  EXPECT_EQ(s.version_url, "");
  EXPECT_EQ(s.ca_bundle, "");
  EXPECT_EQ(s.save_folder, fs::path("/home/tester/Documents/Zintora_Research_Tool"));
  EXPECT_FALSE(fs::exists(file));  // loading never creates the file
}

TEST_F(SettingsTest, TheEnvironmentOverridesTheFileKeyByKey) {
  write("# comment\n[installation]\n"
        "dms_url = https://file.test/api/v1\n"
        "dms_token = fromfile\n"
        "upload_url = https://up.test/u\n"
        "; another comment\n\n"
        "save_folder = /data/tavo\n");
  InstallationSettings s = load_installation_settings(
      file, env_of({{"TAVO_DMS_URL", "https://env.test/api/v1/"}, {"TAVO_CA_BUNDLE", "/etc/ca.pem"},
                    {"TAVO_VERSION_URL", "https://v.test/"}, {"TAVO_DOWNLOAD_PAGE", "https://dl.test/"},
                    {"TAVO_CLOUD_PORTAL", "https://portal.test/"}}));
  EXPECT_EQ(s.dms_url, "https://env.test/api/v1/");
  // TAVO_DMS_TOKEN is not set in this lookup, so the file's value has to survive next to the
  // overridden URL.
  EXPECT_EQ(s.dms_token, "fromfile");
  EXPECT_EQ(s.upload_url, "https://up.test/u");
  EXPECT_EQ(s.save_folder, fs::path("/data/tavo"));
  EXPECT_EQ(s.ca_bundle, "/etc/ca.pem");
  EXPECT_EQ(s.version_url, "https://v.test/");
  EXPECT_EQ(s.download_page, "https://dl.test/");
  EXPECT_EQ(s.cloud_portal, "https://portal.test/");

  s = load_installation_settings(file, env_of({{"TAVO_DMS_TOKEN", "fromenv"}, {"TAVO_UPLOAD_URL", ""},
                                               {"TAVO_SAVE_FOLDER", "/elsewhere"}}));
  EXPECT_EQ(s.dms_token, "fromenv");
  EXPECT_EQ(s.upload_url, "");  // set but empty still overrides: a way to switch the upload off
  EXPECT_EQ(s.save_folder, fs::path("/elsewhere"));
  // This lookup has no TAVO_DMS_URL, so the file's URL is back; it is written without a final
  // slash and dms_base_url() adds one.
  EXPECT_EQ(s.dms_base_url(), "https://file.test/api/v1/");
}

TEST_F(SettingsTest, BadLinesNameTheLineButNeverItsText) {
  for (const std::string& text : {std::string("dms_url = https://x.test/\nsecretvalue123\n"),
                                  std::string("dms_url = https://x.test/\ndms_tokn = secretvalue123\n")}) {
    write(text);
    try {
      load_installation_settings(file, env_of({}));
      FAIL() << "a bad line must be an error";
    } catch (const SettingsError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("line 2"), std::string::npos) << what;
      EXPECT_EQ(what.find("secretvalue123"), std::string::npos) << what;
    }
  }
}

TEST_F(SettingsTest, SavedTokenIsOwnerOnlyAndReadsBack) {
  InstallationSettings s;
  s.dms_url = "https://dms.test/api/v1/";
  s.save_folder = "/data";
  save_installation_settings(file, s);
  // Without a token only the owner's read and write bits are required; the other bits are masked
  // out.
  EXPECT_EQ(mode_of(file) & 0600u, 0600u);

  s.dms_token = "abcdefghij0123456789abcdefghij0123456789";
  // Rewriting a file in place would keep its old mode, so the exact 0600 below shows that saving a
  // token also narrows a file that already existed.
  save_installation_settings(file, s);  // replaces the readable file
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));

  InstallationSettings back = load_installation_settings(file, env_of({}));
  EXPECT_EQ(back.dms_token, s.dms_token);
  EXPECT_EQ(back.dms_url, s.dms_url);
  EXPECT_EQ(back.save_folder, s.save_folder);
}

// The Download tab remembers its folder in the file: the other keys stay, nothing the environment
// gives is written into it, and an owner-only file stays owner-only with or without a token.
TEST_F(SettingsTest, RememberingTheSaveFolderKeepsTheOtherKeysAndTheMode) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"token, owner-only", "dms_url = https://dms.test/api/v1/\ndms_token = tok-secret-1\nupload_timeout = 12\n", 0600},
      {"no token, owner-only", "upload_url = https://up.test/u\n", 0600},
      {"no token, readable", "upload_url = https://up.test/u\n", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    {
      std::ofstream out(file);
      out << c.text;
    }
    fs::permissions(file, static_cast<fs::perms>(c.mode));
    InstallationSettings before = load_installation_settings(file, env_of({}));
    brivane_firmware_api::save_save_folder(file, "/data/recordings");
    EXPECT_EQ(mode_of(file), static_cast<unsigned>(c.mode));
    InstallationSettings after = load_installation_settings(file, env_of({}));
    EXPECT_EQ(after.save_folder, fs::path("/data/recordings"));
    EXPECT_EQ(after.dms_url, before.dms_url);
    EXPECT_EQ(after.dms_token, before.dms_token);
    EXPECT_EQ(after.upload_url, before.upload_url);
    EXPECT_EQ(after.upload_timeout, before.upload_timeout);
  }
  // No file yet: one is made with the folder alone.
  fs::remove(file);
  brivane_firmware_api::save_save_folder(file, "/data/other");
  EXPECT_EQ(load_installation_settings(file, env_of({})).save_folder, fs::path("/data/other"));
  EXPECT_TRUE(load_installation_settings(file, env_of({})).dms_token.empty());
}

// What is doubtful about a readable file is warned about, naming the file, never a value.
TEST_F(SettingsTest, AReadableTokenAndAKeyGivenTwiceAreWarnedAbout) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::vector<std::string> warned;  // a part of each warning, in order
    std::string token;                // the token taken
  } cases[] = {
      {"token readable by others", "dms_token = tok-secret-1\n", 0644, {"chmod 600 " + file.string()}, "tok-secret-1"},
      {"token readable by the group", "dms_token = tok-secret-1\n", 0640, {"chmod 600"}, "tok-secret-1"},
      {"owner-only token", "dms_token = tok-secret-1\n", 0600, {}, "tok-secret-1"},
      {"readable file without a token", "dms_url = https://a.test/\n", 0644, {}, ""},
      {"key given twice", "dms_token = tok-secret-1\n# c\ndms_token = tok-secret-2\n", 0600,
       {"\"dms_token\" is given twice (lines 1 and 3); line 3 is used"}, "tok-secret-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    fs::permissions(file, static_cast<fs::perms>(c.mode));
    std::vector<std::string> warnings;
    InstallationSettings s =
        load_installation_settings(file, env_of({}), [&](const std::string& line) { warnings.push_back(line); });
    EXPECT_EQ(s.dms_token, c.token);
    ASSERT_EQ(warnings.size(), c.warned.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(c.warned[i]), std::string::npos) << warnings[i];
      EXPECT_NE(warnings[i].find(file.string()), std::string::npos) << warnings[i];
      EXPECT_EQ(warnings[i].find("tok-secret"), std::string::npos) << warnings[i];
    }
  }
}

TEST_F(SettingsTest, UploadTimeOutFromTheFileOrTheEnvironment) {
  struct Case {
    const char* file_text;
    std::map<std::string, std::string> env;
    double seconds;  // < 0: a SettingsError
  } cases[] = {
      {"", {}, 30},
      {"upload_timeout = 12.5\n", {}, 12.5},
      {"upload_timeout = 12\n", {{"TAVO_UPLOAD_TIMEOUT", "7"}}, 7},
      {"upload_timeout = 1e9\n", {}, 86400},
      {"upload_timeout = 0\n", {}, -1},
      {"upload_timeout = nan\n", {}, -1},
      {"upload_timeout = 5s\n", {}, -1},
      {"", {{"TAVO_UPLOAD_TIMEOUT", "inf"}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_text);
    write(c.file_text);
    if (c.seconds < 0) {
      EXPECT_THROW(load_installation_settings(file, env_of(c.env)), SettingsError);
      continue;
    }
    EXPECT_EQ(load_installation_settings(file, env_of(c.env)).upload_timeout, c.seconds);
  }
}

}  // namespace
