#include "platform/key_protection.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/temp_home.h"

namespace qm {
namespace {

using test::folder_names;
using test::ScopedEnv;
using test::TempFolder;

const Bytes plain_key = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}();

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A temporary HOME with no data folder of its own set: the real default identity lands inside it.
class KeyProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        env_.unset("XDG_DATA_HOME");
        auto identity = current_user_protection_identity();
        ASSERT_TRUE(identity) << identity.error().text;
        identity_ = *identity;
    }
    std::filesystem::path key_file() const { return identity_.key_folder / master_key_file_name; }

    TempFolder home_;
    ScopedEnv env_;
    KeyProtectionIdentity identity_;
};

TEST_F(KeyProtectionTest, RoundTripCreatesAPrivateKeyOnlyWhenProtecting) {
    EXPECT_EQ(identity_.key_folder, home_.path() / ".local" / "share" / "quillmarch-protection");
    EXPECT_EQ(identity_.user_id, ::getuid());
    EXPECT_EQ(identity_.machine_id.size(), 32u);

    // Opening before anything was protected fails and creates nothing.
    auto early = protect_key(Bytes(73, 1), false);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text, "no protection key for this user");
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".local"));

    auto blob = protect_key(plain_key, true);
    ASSERT_TRUE(blob) << blob.error().text;
    EXPECT_EQ(blob->size(), 1u + 24 + 32 + 16);
    EXPECT_EQ((*blob)[0], 1);
    EXPECT_EQ(mode_of(identity_.key_folder), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
    EXPECT_EQ(folder_names(identity_.key_folder), std::vector<std::string>{master_key_file_name});

    auto opened = protect_key(*blob, false);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, plain_key);

    // A second sealing of the same key uses a fresh nonce and the same master key.
    auto again = protect_key(plain_key, true);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *blob);
    EXPECT_EQ(folder_names(identity_.key_folder), std::vector<std::string>{master_key_file_name});
}

TEST_F(KeyProtectionTest, AnotherKeyUserOrMachineCannotOpen) {
    UserKeyProtection mine(identity_);
    auto blob = mine.protect(plain_key);
    ASSERT_TRUE(blob);

    KeyProtectionIdentity other_user = identity_;
    other_user.user_id += 1;
    KeyProtectionIdentity other_machine = identity_;
    other_machine.machine_id[0] = other_machine.machine_id[0] == '0' ? '1' : '0';
    const std::string open_failure = "protected data cannot be opened by this user on this machine";
    EXPECT_EQ(UserKeyProtection(other_user).unprotect(*blob).error().text, open_failure);
    EXPECT_EQ(UserKeyProtection(other_machine).unprotect(*blob).error().text, open_failure);

    // A damaged blob, another version byte or a cut blob fail too.
    Bytes flipped = *blob;
    flipped.back() ^= 1;
    EXPECT_EQ(mine.unprotect(flipped).error().text, open_failure);
    Bytes versioned = *blob;
    versioned[0] = 2;
    EXPECT_EQ(mine.unprotect(versioned).error().text, "protected data is damaged");
    EXPECT_EQ(mine.unprotect(ByteView(*blob).first(40)).error().text, "protected data is damaged");

    // Another master key (the home copied elsewhere gets a new one on its first save).
    ASSERT_TRUE(std::filesystem::remove(key_file()));
    ASSERT_TRUE(mine.protect(plain_key));
    EXPECT_EQ(mine.unprotect(*blob).error().text, open_failure);
}

TEST_F(KeyProtectionTest, RefusesKeyFilesOthersCouldReadOrReplace) {
    UserKeyProtection protection(identity_);
    auto blob = protection.protect(plain_key);
    ASSERT_TRUE(blob);
    const std::string good_key = test::read_text(key_file());
    auto put_back = [&] {
        std::filesystem::remove(key_file());
        test::write_text(key_file(), good_key);
        ::chmod(key_file().c_str(), 0600);
        ::chmod(identity_.key_folder.c_str(), 0700);
    };

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string text;
    };
    const std::string file_not_private = "protection key file is not private to this user";
    const Case cases[] = {
        {"mode 0644", [&] { ::chmod(key_file().c_str(), 0644); }, file_not_private},
        {"mode 0620", [&] { ::chmod(key_file().c_str(), 0620); }, file_not_private},
        {"31 bytes", [&] { test::write_text(key_file(), good_key.substr(0, 31)); },
         "protection key file has the wrong size"},
        {"symbolic link",
         [&] {
             auto real = home_.path() / "real.key";
             test::write_text(real, good_key);
             ::chmod(real.c_str(), 0600);
             std::filesystem::remove(key_file());
             std::filesystem::create_symlink(real, key_file());
         },
         "protection key file is not a regular file"},
        {"folder",
         [&] {
             std::filesystem::remove(key_file());
             std::filesystem::create_directory(key_file());
             ::chmod(key_file().c_str(), 0700);
         },
         "protection key file is not a regular file"},
        {"folder mode 0755", [&] { ::chmod(identity_.key_folder.c_str(), 0755); },
         "protection key folder is not private to this user"},
    };
    for (const auto& c : cases) {
        c.damage();
        auto opened = protection.unprotect(*blob);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().text, c.text) << c.name;
        // Protecting must refuse too, and must not replace the suspicious file with a new key.
        auto sealed = protection.protect(plain_key);
        ASSERT_FALSE(sealed) << c.name;
        EXPECT_EQ(sealed.error().text, c.text) << c.name;
        std::filesystem::remove_all(key_file());
        put_back();
        ASSERT_TRUE(protection.unprotect(*blob)) << c.name;
    }

    // A key file owned by someone else (only root can arrange that here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(key_file().c_str(), 4242, 4242), 0);
        EXPECT_EQ(protection.unprotect(*blob).error().text, file_not_private);
        ASSERT_EQ(::chown(key_file().c_str(), 0, 0), 0);
        EXPECT_TRUE(protection.unprotect(*blob));
    }
}

// Several processes that protect their first key at the same moment all end up with one master
// key: every blob opens afterwards and no temporary file is left.
TEST_F(KeyProtectionTest, ProcessesCreatingTheKeyAtOnceShareOneKey) {
    constexpr int processes = 6;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
            auto blob = UserKeyProtection(identity_).protect(plain_key);
            if (!blob) ::_exit(2);
            test::write_text(home_.path() / ("blob" + std::to_string(i)),
                             std::string(blob->begin(), blob->end()));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(folder_names(identity_.key_folder), std::vector<std::string>{master_key_file_name});
    UserKeyProtection protection(identity_);
    for (int i = 0; i < processes; ++i) {
        std::string text = test::read_text(home_.path() / ("blob" + std::to_string(i)));
        auto opened = protection.unprotect(as_bytes(text));
        ASSERT_TRUE(opened) << i << ": " << opened.error().text;
        EXPECT_EQ(*opened, plain_key);
    }
}

}  // namespace
}  // namespace qm
