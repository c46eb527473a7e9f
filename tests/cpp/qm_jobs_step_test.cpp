// What a job log shows of a command: shell quoting, masked passwords, and
// the time-out texts.
#include <gtest/gtest.h>

#include "qm_common/users.hpp"
#include "qm_jobs/step.hpp"
#include "qm_jobs/store.hpp"

namespace J = qm::jobs;

TEST(Step, ShownCommandQuoting) {
    struct Case {
        std::vector<std::string> argv;
        std::string shown;
    } cases[] = {
        {{"php", "artisan", "migrate", "--force"}, "php artisan migrate --force"},
        {{"composer", "require", "laravel/octane"}, "composer require laravel/octane"},
        {{"php", "artisan", "octane:install", "--server=swoole"}, "php artisan octane:install --server=swoole"},
        {{"echo", ""}, "echo ''"},
        {{"echo", "a b"}, "echo 'a b'"},
        {{"echo", "it's"}, "echo 'it'\"'\"'s'"},
        {{"echo", "$HOME"}, "echo '$HOME'"},
        {{"echo", "x@y%z+=:,./-_"}, "echo x@y%z+=:,./-_"},
        {{"echo", "tab\there"}, "echo 'tab\there'"},
        {{"echo", "caf\xc3\xa9"}, "echo 'caf\xc3\xa9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(J::shown_command(c.argv), c.shown);
}

TEST(Step, PasswordsMasked) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://user:secret@github.com/a/b.git", "https://user:***@github.com/a/b.git"},
        {"--repo=https://u:p%40ss@host/x", "--repo=https://u:***@host/x"},
        {"https://user@github.com/a/b.git", "https://user@github.com/a/b.git"},    // no password
        {"https://github.com/a/b.git", "https://github.com/a/b.git"},
        {"git@github.com:a/b.git", "git@github.com:a/b.git"},
        {"ssh://git:pw@host:22/r a http://x:y@z/", "ssh://git:***@host:22/r a http://x:***@z/"},
        {"user:pass@host", "user:pass@host"},                                      // not an address
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(J::mask_password(c.in), c.out) << c.in;
    // the "$ " line hides a token alone as well as a password
    EXPECT_EQ(J::shown_command({"git", "clone", "https://u:it's@h/r"}), "git clone 'https://***@h/r'");
    EXPECT_EQ(J::shown_command({"git", "clone", "https://ghp_T0KEN@h/r", "d"}), "git clone https://***@h/r d");
    EXPECT_EQ(J::shown_command({"git", "fetch", "ssh://git:pw@h/r"}), "git fetch ssh://git:***@h/r");
}

TEST(Step, CredentialsMaskedInTitles) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Clone https://user:token@github.com/a/b.git", "Clone https://***@github.com/a/b.git"},
        {"Clone https://ghp_token@github.com/a/b.git", "Clone https://***@github.com/a/b.git"},
        {"HTTP://u:p@h/x and http://v@w/", "HTTP://***@h/x and http://***@w/"},
        {"https://u:p@ss@host/x", "https://***@host/x"},          // the last "@" ends them
        {"https://host/a@b", "https://host/a@b"},                  // "@" in the path
        {"https://github.com/a/b.git", "https://github.com/a/b.git"},
        {"Clone git@github.com:a/b.git", "Clone git@github.com:a/b.git"},
        {"ssh://git@host/r", "ssh://git@host/r"},
        {"ssh://git:pw@host/r", "ssh://git:***@host/r"},
        {"Create Laravel app", "Create Laravel app"},
    };
    for (const auto& c : cases) EXPECT_EQ(J::mask_credentials(c.in), c.out) << c.in;
}

TEST(Step, StoppedTexts) {
    EXPECT_EQ(qm::common::stopped_text(1800), "Stopped after 30 minutes.");
    EXPECT_EQ(qm::common::stopped_text(90), "Stopped after 1 minutes.");
    EXPECT_EQ(qm::common::stopped_text(59), "Stopped after 0 minutes.");
    EXPECT_EQ(qm::common::stopped_text(1), "Stopped after 0 minutes.");
    EXPECT_EQ(qm::common::stopped_text(600), "Stopped after 10 minutes.");
}

TEST(Store, PasswordsBlankedAtAnyDepth) {
    qm::Json p = qm::Json::parse(R"({"db":{"password":"x","name":"n"},"a":[{"b":{"password":1}}],"password":null})");
    J::blank_passwords(p);
    EXPECT_EQ(p.dump(), R"({"db":{"password":"","name":"n"},"a":[{"b":{"password":""}}],"password":""})");
}

TEST(Store, ValidIdIsWholeText) {
    EXPECT_TRUE(J::valid_id("20250101-120000-abcdef"));
    EXPECT_FALSE(J::valid_id("20250101-120000-abcdef\n"));
    EXPECT_FALSE(J::valid_id("\n20250101-120000-abcdef"));
    EXPECT_FALSE(J::valid_id(nullptr));
}
