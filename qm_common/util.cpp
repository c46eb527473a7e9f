/*
 * Reads log ends, formats byte counts, finds the server's name, adds up folder sizes and turns
 * bytes into text. The functions share no state and need no order of calls. tail, human and
 * hostname answer a failure with a fallback value, while the random functions throw. dir_size only
 * opens the folder and leaves the sum to tree_size; random_hex and random_urlsafe both draw from
 * random_bytes and differ in how they spell the result.
 */
#include "util.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fs.hpp"
#include "pytext.hpp"
#include "safe_fs.hpp"

namespace qm::common {

std::vector<std::string> tail(const std::string& path, long n, long long max_bytes) {
    try {
        // Logs lie in folders site users write: links are resolved confined
        // to such a folder, only a regular file is read, a FIFO never blocks.
        Fd f = open_confined(path);
        struct stat st;
        if (!f || ::fstat(f.fd, &st) != 0) return {};
        if (max_bytes < 0) max_bytes = 0;
        std::string data;
        char buf[65536];
        bool skipping = false;
        // The seek can land inside a line, or even inside a UTF-8 character, so everything through
        // the first newline is dropped. A line that happens to start exactly there is lost too.
        if (st.st_size > max_bytes) {
            if (::lseek(f.fd, st.st_size - max_bytes, SEEK_SET) < 0) return {};
            skipping = true;
        }
        // What is appended while reading is read too, up to as much again:
        // a writer that never stops cannot keep the read going.
        long long budget = std::min<long long>(st.st_size, max_bytes) + max_bytes;
        // With the default limit, a 1000-byte file may yield up to 2098152 bytes, and a larger
        // file than the limit at most 4194304.
        while (budget > 0) {
            ssize_t r = ::read(f.fd, buf, (size_t)std::min<long long>(sizeof buf, budget));
            if (r < 0) {
                if (errno == EINTR) continue;
                return {};
            }
            if (r == 0) break;
            budget -= r;
            size_t off = 0;
            if (skipping) {
                auto* nl = static_cast<char*>(memchr(buf, '\n', r));
                // A chunk without a newline is dropped whole but has already used up budget, so a
                // tail with no newline at all ends as an empty list.
                if (!nl) continue;
                off = nl - buf + 1;
                skipping = false;
            }
            data.append(buf + off, r - off);
        }
        std::vector<std::string> lines = text::splitlines(text::decode_utf8(data));
        // A negative n must stop here: below, end() - n would point past the end.
        if (n <= 0) return {};
        if ((long)lines.size() > n) lines.erase(lines.begin(), lines.end() - n);
        return lines;
    } catch (...) {
        return {};
    }
}

std::string human(const Json& n) {
    double v;
    if (n.is_number() || n.is_boolean()) {
        v = n.is_boolean() ? (n.get<bool>() ? 1.0 : 0.0) : n.get<double>();
    } else if (n.is_string()) {
        auto f = text::try_float(n.get<std::string>());
        if (!f) return "-";
        v = *f;
    } else {
        return "-";
    }
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // Negative counts never enter the loop and stay in bytes. 1536 is divided once and gives "1.5
    // KB"; 1048575 stops at 1023.999 and is rounded to "1024.0 KB".
    while (!(v < 1024) && u < 4) {
        v /= 1024;
        ++u;
    }
    // The largest double has 309 digits before the point, so sign, digits and unit fit.
    char buf[400];
    if (u == 0) {
        if (!std::isfinite(v)) return "-";
        snprintf(buf, sizeof buf, "%.0f B", std::trunc(v));
    } else {
        snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    }
    return buf;
}

std::string hostname() {
    try {
        char name[256] = {0};
        // The last byte stays zero, since a name cut to fit may come without its terminator.
        if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
        std::string host = name, fqdn = host;
        // Resolve the name, then look its address up again, taking the first
        // of the official name and aliases that holds a dot.
        struct addrinfo hints {}, *res = nullptr;
        hints.ai_family = AF_UNSPEC;
        if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
            char hbuf[8192];
            struct hostent he, *hp = nullptr;
            int herr = 0;
            const void* addr = nullptr;
            socklen_t len = 0;
            if (res->ai_family == AF_INET) {
                addr = &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
                len = sizeof(in_addr);
            } else if (res->ai_family == AF_INET6) {
                addr = &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr;
                len = sizeof(in6_addr);
            }
            // addr points into res, so res is freed only after this call. The names in he lie in
            // hbuf and are copied out.
            if (addr && gethostbyaddr_r(addr, len, res->ai_family, &he, hbuf, sizeof hbuf, &hp, &herr) == 0 && hp) {
                std::vector<std::string> names{hp->h_name ? hp->h_name : ""};
                for (char** a = hp->h_aliases; a && *a; ++a) names.emplace_back(*a);
                // Without a dotted name the official one stands; if the look-up fails, the plain
                // host name does.
                fqdn = names[0];
                for (auto& nm : names)
                    if (nm.find('.') != std::string::npos) {
                        fqdn = nm;
                        break;
                    }
            }
            freeaddrinfo(res);
        }
        if (fqdn.empty()) {
            struct utsname u;
            if (::uname(&u) == 0) fqdn = u.nodename;
        }
        return fqdn.empty() ? "aapanel" : fqdn;
    } catch (...) {
        return "aapanel";
    }
}

long long dir_size(const std::string& path) {
    // A folder that cannot be opened gives an empty Fd and so 0. A link given as path itself is
    // followed.
    return tree_size(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

long long tree_size(Fd top) {
    long long total = 0;
    // By descriptors: a folder swapped for a link mid-walk is not entered.
    walk_tree(std::move(top),
              [&](int dirfd, const char* name, const struct stat& st) {
                  if (S_ISDIR(st.st_mode)) return;
                  // A link to a folder adds nothing; one to a file, or a dangling one, adds its
                  // own size.
                  if (S_ISLNK(st.st_mode)) {
                      struct stat target;
                      if (::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) return;
                  }
                  total += st.st_size;
              });
    return total;
}

namespace {

std::string random_bytes(std::size_t nbytes) {
    std::string raw(nbytes, '\0');
    // The length is passed as an int, so nbytes must fit in one.
    if (nbytes && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), (int)nbytes) != 1)
        throw std::runtime_error("no secure random bytes available");
    return raw;
}

}  // namespace

std::string random_hex(std::size_t nbytes) {
    const std::string raw = random_bytes(nbytes);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * nbytes);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string hex_of(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index before the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string random_urlsafe(std::size_t nbytes) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string raw = random_bytes(nbytes);
    std::string out;
    out.reserve((nbytes * 4 + 2) / 3);
    // Each group of k bytes gives k + 1 characters: 16 bytes are five full groups (20) and one
    // single byte (2).
    for (std::size_t i = 0; i < nbytes; i += 3) {
        const std::size_t k = std::min<std::size_t>(3, nbytes - i);
        unsigned v = 0;
        // Missing bytes count as zero: a lone 0xFF becomes 0xFF0000, whose top two six-bit values,
        // 63 and 48, give "_w".
        for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < k ? (unsigned char)raw[i + j] : 0u);
        for (std::size_t j = 0; j <= k; ++j) out += abc[(v >> (18 - 6 * j)) & 63];
    }
    return out;
}

}  // namespace qm::common
