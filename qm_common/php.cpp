/*
 * Finds the PHP versions installed under the panel and keeps, for a version asked for, a folder
 * with two shell scripts that start it. ensure_wrappers does the main work: it checks the tag,
 * makes the folder, compares each script on disk with the text wanted and replaces it only on a
 * difference. The composer script runs the php script of the same folder, so it needs both.
 */
#include "php.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs.hpp"
#include "paths.hpp"
#include "pytext.hpp"
#include "safe_fs.hpp"

namespace qm::common {

std::string php_tag(const Json& php) {
    if (php.is_null()) return "";
    if (php.is_string()) return php.get<std::string>();
    return text::py_str(php);
}

static bool ascii_digits(const std::string& s) {
    // all_of is true for an empty range, so an empty text is ruled out first.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool two_digit_tag(const std::string& tag) { return tag.size() == 2 && ascii_digits(tag); }

std::vector<std::string> installed_php() {
    const std::string& base = paths().PHP_BASE;
    std::vector<std::string> out;
    if (!is_dir(base)) return out;
    DIR* d = ::opendir(base.c_str());
    if (!d) throw OsError(errno, base);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // The digits test also drops the "." and ".." entries.
        if (ascii_digits(name) && exists(base + "/" + name + "/bin/php")) out.push_back(name);
    }
    ::closedir(d);
    // Sorted as text, so "100" would come before "74".
    std::sort(out.begin(), out.end());
    return out;
}

std::string wrapper_dir(const std::string& php) { return paths().BIN + "/php" + php; }

std::string php_wrapper_text(const std::string& php) {
    // exec puts PHP in the shell's place, so the caller gets PHP's own exit status; the quoted
    // "$@" passes each argument on unsplit.
    return "#!/bin/sh\nexec " + paths().PHP_BASE + "/" + php +
           "/bin/php -d disable_functions= -d open_basedir= \"$@\"\n";
}

std::string composer_wrapper_text(const std::string& php) {
    return "#!/bin/sh\nexec " + wrapper_dir(php) + "/php -d memory_limit=-1 " + paths().COMPOSER_PHAR +
           " \"$@\"\n";
}

// The current text of a wrapper, or nullopt when it cannot be read.
static std::optional<std::string> current_text(const std::string& p) {
    Fd f = open_nofollow(p, O_RDONLY);
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, n);
    }
}

std::string ensure_wrappers(const std::string& php) {
    // The tag's form is tested before the lookup, so text with a slash or dots never becomes part
    // of a path.
    if (!two_digit_tag(php) || !exists(paths().PHP_BASE + "/" + php + "/bin/php"))
        throw CommandError("PHP " + (php.empty() ? std::string("?") : php) + " is not installed in aaPanel.");
    const std::string dir = wrapper_dir(php);
    makedirs(dir, 0755);
    const std::pair<const char*, std::string> files[] = {{"php", php_wrapper_text(php)},
                                                         {"composer", composer_wrapper_text(php)}};
    for (const auto& [name, want] : files) {
        const std::string p = dir + "/" + name;
        // nullopt equals no string, so a missing or unreadable wrapper is written too.
        if (current_text(p) == want) continue;
        replace_file(p, want, 0755);
    }
    return dir;
}

std::string php_bin(const std::string& php) { return ensure_wrappers(php) + "/php"; }

}  // namespace qm::common
