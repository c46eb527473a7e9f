// Validation of repository addresses and branch names, and the shell words
// that paths become in generated command lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qm_apps/git.hpp"
#include "qm_apps/shell_word.hpp"

namespace A = qm::apps;
using std::nullopt;
using std::optional;
using std::string;

TEST(CheckRepo, Table) {
    struct Case {
        optional<string> url;
        optional<string> want;   // nullopt: refused
    };
    // Blanks around an address are trimmed, but one inside it refuses the address. The rule on a
    // leading "-" concerns the host part of an SSH address, with or without a user and also in
    // brackets. A path such as "-x.git" may begin with one, and so may an HTTPS host, which is not
    // handed to ssh.
    const std::vector<Case> cases = {
        {nullopt, ""},
        {"", ""},
        {"  \t ", ""},
        {"  https://example.com/you/app.git \n", "https://example.com/you/app.git"},
        {"git@example.com:you/app.git", "git@example.com:you/app.git"},
        {"ssh://git@example.com:22/you/app.git", "ssh://git@example.com:22/you/app.git"},
        {"http://example.com/you/app.git", nullopt},
        {"https://example.com/you app.git", nullopt},
        {"https://example.com/a\nhttps://b", nullopt},
        {"https://", nullopt},
        {"git@exa mple.com:x", nullopt},
        {"git@example.com/you/app.git", nullopt},
        {"git@:you/app.git", nullopt},
        {"ftp://example.com/app.git", nullopt},
        {"/srv/repos/app.git", nullopt},
        // ssh reads a host word beginning with "-" as one of its options
        {"git@-oProxyCommand.sh:x", nullopt},
        {"ssh://-oProxyCommand=touch%20x/app.git", nullopt},
        {"ssh://git@-oProxyCommand=x/app.git", nullopt},
        {"ssh://-user@host/app.git", nullopt},
        {"ssh://git@[-x]:22/app.git", nullopt},
        {"ssh://-", nullopt},
        {"ssh://git@host-a.example.com/-x.git", "ssh://git@host-a.example.com/-x.git"},
        {"git@host-a.example.com:-x.git", "git@host-a.example.com:-x.git"},
        {"https://-x.example.com/app.git", "https://-x.example.com/app.git"},
        {"--upload-pack=touch x", nullopt},
        {"ext::sh -c touch% x", nullopt},
    };
    for (const auto& c : cases) {
        // This asks whether a result is expected, not whether it is non-empty: the first three
        // rows expect an empty string and take this branch.
        if (c.want) {
            EXPECT_EQ(A::check_repo(c.url), *c.want) << c.url.value_or("<none>");
        } else {
            try {
                A::check_repo(c.url);
                // Reading the address without a test is fine here, as the one row without an
                // address expects a result and goes through the other branch. A new refusal row
                // must therefore hold an address.
                ADD_FAILURE() << "accepted " << *c.url;
            } catch (const qm::UserError& e) {
                // Every refusal gives the same message, whatever the reason, so this also catches
                // a row that fails in some other check with its own text.
                EXPECT_EQ(string(e.what()),
                          "Use an HTTPS (https://github.com/you/app.git) or SSH (git@github.com:you/app.git) "
                          "repository address.");
            }
        }
    }
}

TEST(CheckBranch, Table) {
    struct Case {
        optional<string> b;
        optional<string> want;
    };
    // An absent or empty name becomes "main", but a name of blanks only is refused and does not
    // fall back to it. Blanks and line ends around a name are trimmed, as in " develop\n". The
    // length limit lies between the rows of 100 and 101 letters.
    const std::vector<Case> cases = {
        {nullopt, "main"},
        {"", "main"},
        {" develop\n", "develop"},
        {"feature/login-form_2.1", "feature/login-form_2.1"},
        {string(100, 'a'), string(100, 'a')},
        {string(101, 'a'), nullopt},
        {"   ", nullopt},
        {"-x", nullopt},
        {"a..b", nullopt},
        {"café", nullopt},
        {"a b", nullopt},
        {"a\nb", nullopt},
        {"a;rm", nullopt},
    };
    for (const auto& c : cases) {
        if (c.want) {
            EXPECT_EQ(A::check_branch(c.b), *c.want);
        } else {
            try {
                A::check_branch(c.b);
                // As in the table above, a row that expects a refusal must hold a name, because it
                // is read here without a test.
                ADD_FAILURE() << "accepted " << *c.b;
            } catch (const qm::UserError& e) {
                EXPECT_STREQ(e.what(), "That branch name is not valid.");
            }
        }
    }
}

TEST(ShellWord, QuotesOnlyWhenNeeded) {
    EXPECT_EQ(A::shell_word("/www/server/quillmoor/home/www/.ssh/qm_12"), "/www/server/quillmoor/home/www/.ssh/qm_12");
    EXPECT_EQ(A::shell_word("/home/a b/k"), "'/home/a b/k'");
    // A single quote cannot be escaped inside single quotes. The word is closed after "it", the
    // quote follows in double quotes, and a new single-quoted part takes the "s"; the shell joins
    // the three into /h/it's.
    EXPECT_EQ(A::shell_word("/h/it's"), "'/h/it'\"'\"'s'");
    // Without the quotes the shell would replace $x by the value of a variable.
    EXPECT_EQ(A::shell_word("/h/$x"), "'/h/$x'");
    // An empty word still needs its quotes, or the argument would vanish from the command line and
    // the ones after it would move up.
    EXPECT_EQ(A::shell_word(""), "''");
}

// Addresses that hand git nothing through a helper: nothing is written, and
// only a password goes from the command line.
TEST(GitCredentials, AddressesWithoutHelper) {
    struct Case {
        string repo, url;
    } cases[] = {
        {"https://example.com/you/app.git", "https://example.com/you/app.git"},
        {"git@example.com:you/app.git", "git@example.com:you/app.git"},
        {"ssh://git@example.com:22/you/app.git", "ssh://git@example.com:22/you/app.git"},
        {"ssh://git:pw@example.com/you/app.git", "ssh://git@example.com/you/app.git"},
        {"file:///srv/repos/app.git", "file:///srv/repos/app.git"},
        {"https://example.com/a@b/app.git", "https://example.com/a@b/app.git"},   // '@' in the path
        {"--branch", "--branch"},
    };
    // For each address url() is the form meant for the command line. In the ssh row "git:pw@"
    // becomes "git@": the password goes, the user name stays because ssh needs it to log in. The
    // "@" in a path is not taken for the end of a user part, and a word that is no address comes
    // back as it was.
    for (const auto& c : cases) {
        A::GitCredentials g("nobody-at-all", c.repo);
        EXPECT_EQ(g.url(), c.url) << c.repo;
        // The environment has to come back with exactly the variable passed in, as nothing has to
        // be told to a helper for these addresses.
        EXPECT_EQ(g.env(qm::Json{{"GIT_TERMINAL_PROMPT", "0"}}).dump(), R"({"GIT_TERMINAL_PROMPT":"0"})");
    }
    // The same rule applied to a full argument list: only the address changes, from u:p@h to u@h,
    // and the words around it keep their places. creds is filled in by the call where a helper is
    // needed, so for this ssh address it has to be still empty afterwards.
    std::optional<A::GitCredentials> creds;
    EXPECT_EQ(A::git_argv("nobody-at-all", {"git", "clone", "ssh://u:p@h/r", "d"}, creds),
              (std::vector<string>{"git", "clone", "ssh://u@h/r", "d"}));
    EXPECT_FALSE(creds);
}
