#include "util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <cmath>
#include <cstring>

#include "fs.hpp"
#include "pytext.hpp"

namespace qm::common {

std::vector<std::string> tail(const std::string& path, long n, long long max_bytes) {
    try {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return {};
        Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) return {};
        std::string data;
        char buf[65536];
        bool skipping = false;
        if (st.st_size > max_bytes) {
            if (::lseek(f.fd, st.st_size - max_bytes, SEEK_SET) < 0) return {};
            skipping = true;
        }
        for (;;) {
            ssize_t r = ::read(f.fd, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR) continue;
                return {};
            }
            if (r == 0) break;
            size_t off = 0;
            if (skipping) {
                auto* nl = static_cast<char*>(memchr(buf, '\n', r));
                if (!nl) continue;
                off = nl - buf + 1;
                skipping = false;
            }
            data.append(buf + off, r - off);
        }
        std::vector<std::string> lines = text::splitlines(text::decode_utf8(data));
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
    while (!(v < 1024) && u < 4) {
        v /= 1024;
        ++u;
    }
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
            if (addr && gethostbyaddr_r(addr, len, res->ai_family, &he, hbuf, sizeof hbuf, &hp, &herr) == 0 && hp) {
                std::vector<std::string> names{hp->h_name ? hp->h_name : ""};
                for (char** a = hp->h_aliases; a && *a; ++a) names.emplace_back(*a);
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
    long long total = 0;
    std::vector<std::string> todo{path};
    while (!todo.empty()) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                todo.push_back(dir + "/" + e->d_name);
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                struct stat target;
                if (::fstatat(fd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
            }
            total += st.st_size;
        }
        ::closedir(d);
    }
    return total;
}

std::string random_hex(std::size_t nbytes) {
    std::string raw(nbytes, '\0');
    if (nbytes && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), (int)nbytes) != 1)
        throw std::runtime_error("no secure random bytes available");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * nbytes);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace qm::common
