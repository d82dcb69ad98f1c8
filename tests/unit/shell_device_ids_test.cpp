#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/device_ids.h"
#include "shell/pages.h"

namespace talvoro {
namespace {
namespace fs = std::filesystem;

class DeviceIdsSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "talvoro-ids-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path key() const { return dir_ / device_ids_key_name; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static bool hex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  fs::path dir_;
};

TEST_F(DeviceIdsSecret, MadeOnceOwnerOnlyAndKept) {
  const std::string first = device_ids_secret(dir_);
  EXPECT_TRUE(hex32(first)) << first;
  EXPECT_EQ(read(key()), first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(device_ids_secret(dir_), first);

  // Another installation, another secret.
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  EXPECT_NE(device_ids_secret(other), first);
}

// A damaged file is replaced; a link at the name is never followed to write, nor removed.
TEST_F(DeviceIdsSecret, DamagedFileReplacedLinkLeftAlone) {
  for (const std::string& damaged : std::vector<std::string>{"", "0123", "zz000000000000000000000000000000",
                                                             std::string(32, 'A'), std::string(40, 'a')}) {
    write(key(), damaged);
    const std::string secret = device_ids_secret(dir_);
    EXPECT_TRUE(hex32(secret)) << "after " << damaged;
    EXPECT_EQ(read(key()), secret + "\n") << "after " << damaged;
    fs::remove(key());
  }

  const fs::path precious = dir_ / "precious.txt";
  write(precious, "not a key\n");
  fs::create_symlink(precious, key());
  const std::string secret = device_ids_secret(dir_);
  EXPECT_TRUE(hex32(secret));
  EXPECT_EQ(read(precious), "not a key\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(key())));
}

// Where no file can be kept the run still gets a secret of its own, never a fixed one.
TEST_F(DeviceIdsSecret, FolderThatKeepsNothing) {
  const fs::path missing = dir_ / "no" / "such" / "folder";
  const std::string a = device_ids_secret(missing);
  const std::string b = device_ids_secret(missing);
  EXPECT_TRUE(hex32(a));
  EXPECT_TRUE(hex32(b));
  EXPECT_NE(a, b);
}

// The page is handed where to ask for its key, never a secret.
TEST(DeviceIdsScript, TheSourceCalledWithTheKeyAddress) {
  const std::string script = device_ids_script();
  EXPECT_TRUE(script.starts_with(device_ids_source().substr(0, 100)));
  EXPECT_TRUE(script.ends_with("})('talvoro-ids:key');\r\n")) << script.substr(script.size() - 60);
}

TEST(DeviceIdsOrigin, WrittenAsTheEngineWritesIt) {
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* origin;
  };
  for (const Case& c : std::vector<Case>{
           {"http", "127.0.0.1", 8443, "http://127.0.0.1:8443"},
           {"HTTP", "Sala.Example", 80, "http://sala.example"},
           {"https", "sala.example", 443, "https://sala.example"},
           {"https", "sala.example", 80, "https://sala.example:80"},
           {"http", "sala.example", -1, "http://sala.example"},
           {"http", "::1", 9000, "http://[::1]:9000"},
           {"talvoro", "talvoro", -1, "talvoro://talvoro"},
           {"http", "", 80, ""},
           {"", "sala.example", -1, ""},
       })
    EXPECT_EQ(device_ids_origin(c.scheme, c.host, c.port), c.origin) << c.scheme << " " << c.host << " " << c.port;
}

// One key per origin and installation; the same inputs, the same key, so ids last across starts.
TEST(DeviceIdsOriginKey, PerOriginAndPerInstallation) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  const std::string room = device_ids_origin_key(a, "http://127.0.0.1:8443");
  EXPECT_TRUE(room.size() == 32 && room.find_first_not_of("0123456789abcdef") == std::string::npos) << room;
  EXPECT_EQ(device_ids_origin_key(a, "http://127.0.0.1:8443"), room);
  EXPECT_NE(device_ids_origin_key(a, "http://127.0.0.1:8444"), room);
  EXPECT_NE(device_ids_origin_key(a, "http://evil.example"), room);
  EXPECT_NE(device_ids_origin_key(b, "http://127.0.0.1:8443"), room);
  EXPECT_EQ(room.find(a.substr(0, 8)), std::string::npos);
  // HMAC-SHA256(secret, "talvoro device ids\n" + origin), its first 16 bytes (python3 hmac).
  EXPECT_EQ(room, "d4ea9a5652217365f7310428f2b0926b");
}

}  // namespace
}  // namespace talvoro
