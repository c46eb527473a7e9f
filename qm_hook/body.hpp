// Buffers of what a connection receives: a head's bytes, and a body in
// blocks that grow with what arrives. The connection loop fills them; a
// thread of the pool makes a body one piece for the handling.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace qm::hook {

inline constexpr std::size_t BODY_CHUNK = 65536;

// Bytes as they arrive: a large block grows where it lies (remapped by the
// system, not copied), and none is filled ahead of what arrives.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) { o.p_ = nullptr, o.size_ = o.cap_ = 0; }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = o.p_, size_ = o.size_, cap_ = o.cap_;
            o.p_ = nullptr, o.size_ = o.cap_ = 0;
        }
        return *this;
    }
    ~Buffer() { std::free(p_); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    std::string_view view() const { return {p_, size_}; }
    // Capacity of exactly n when it has less.
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        void* q = std::realloc(p_, n);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<char*>(q);
        cap_ = n;
    }
    // recv() into the free capacity, at most n bytes; its result.
    ssize_t recv(int fd, std::size_t n) {
        const ssize_t r = ::recv(fd, p_ + size_, std::min(n, cap_ - size_), 0);
        if (r > 0) size_ += (std::size_t)r;
        return r;
    }
    void append(std::string_view b) {
        reserve(size_ + b.size());
        if (!b.empty()) std::memcpy(p_ + size_, b.data(), b.size());
        size_ += b.size();
    }
    void truncate(std::size_t n) { size_ = std::min(size_, n); }
    void clear() { *this = Buffer(); }

private:
    char* p_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// A body as it arrives, in blocks that grow with it: none is copied to make
// room, and together they are at most twice what arrived (and one block).
// Made one piece on a thread of the pool.
class Body {
public:
    std::size_t size() const { return size_; }
    void append(std::string_view b) {
        if (b.empty()) return;
        Buffer first;
        first.append(b);
        parts_.push_back(std::move(first));
        size_ += b.size();
    }
    // recv() of at most n bytes into the last block, a new one when it is full; its result.
    ssize_t recv(int fd, std::size_t n) {
        if (parts_.empty() || parts_.back().size() == parts_.back().capacity()) {
            Buffer next;
            next.reserve(std::min(n, std::max(BODY_CHUNK, size_)));
            parts_.push_back(std::move(next));
        }
        const ssize_t r = parts_.back().recv(fd, n);
        if (r > 0) size_ += (std::size_t)r;
        return r;
    }
    // The first n bytes only.
    void truncate(std::size_t n) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (kept + parts_[i].size() >= n) {
                parts_[i].truncate(n - kept);
                parts_.resize(i + 1);
                break;
            }
            kept += parts_[i].size();
        }
        size_ = std::min(size_, n);
    }
    // The bytes in one piece.
    std::string_view whole() {
        if (parts_.size() > 1) {
            Buffer all;
            all.reserve(size_);
            for (Buffer& b : parts_) {
                all.append(b.view());
                b.clear();
            }
            parts_.clear();
            parts_.push_back(std::move(all));
        }
        return parts_.empty() ? std::string_view() : parts_[0].view();
    }
    void clear() { *this = Body(); }

private:
    std::vector<Buffer> parts_;
    std::size_t size_ = 0;
};

}  // namespace qm::hook
