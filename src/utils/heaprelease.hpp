#pragma once
// What a large computation allocated, handed back to the system once it ends, resident and mapped, so that
// what follows it in the process (another valuation, a table's import of pandas) finds the room it found before.
//
// The C library's heap grows at its top and can shrink only down to its highest block in use: after a valuation
// that took hundreds of MiB in small blocks, one block left near the top keeps all below it mapped (counted by an
// address-space limit) however much of it is free. Such blocks are of three kinds: the blocks the calling thread
// keeps for reuse (the allocator's per-thread cache of recently freed small blocks, which trimming leaves alone),
// a thread's scratch kept between computations, and what the computation hands back (its results, made while
// its temporaries were still there). The first two are given back here; a computation's results are made again
// once its temporaries have gone (Mark, Marked), and the tape of a valuation is emptied (ad::tape::release_idle).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace marivel::utils::heaprelease {

// Growth of the heap over a computation past which its end gives memory back: what it leaves mapped is at most
// this much more than before. Below it nothing is read or trimmed, so small valuations never pay for it.
inline constexpr double kGrowthBytes = 4.0 * 1024 * 1024;

// Hands what the allocator holds free back to the system: the calling thread's scratch dropped and its cache of
// freed blocks emptied (into the heap, where they can be returned), then every arena trimmed. Never fails.
void give_back();

// A thread's scratch kept between computations: `release` drops the calling thread's (it runs on the thread
// that gives back). Made at namespace scope, once per kind of scratch, as the library loads.
struct Scratch {
    explicit Scratch(void (*release)());
};

// Where the heap ended when made, read without a system call: whether it has grown past kGrowthBytes since.
// It covers the heap of the process's first thread and of any thread that shares its arena (all of them when
// the allocator is held to one); the heaps of other arenas are reserved whole (64 MiB), so growth within one
// maps nothing, but it goes unseen and stays resident: a computation's large structures live in mapped pages
// (Mapped), which go back whatever the arena.
class Mark {
public:
    Mark();
    bool grown() const;

private:
    std::uintptr_t end_ = 0;
};

// The innermost Mark made on this thread by a computation that hands back results (null when none): those
// results, made while its temporaries were still there, are made again once they have gone when it has grown.
class Marked {
public:
    Marked();
    ~Marked();
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;
    const Mark& mark() const { return mark_; }

private:
    Mark mark_;
    const Marked* outer_;
};
const Mark* current();

// Whether the heap has grown past kGrowthBytes since the innermost Marked scope on this thread began (false
// outside any): what the computation hands back is then made again once what it freed has gone back.
bool marked_grown();

// Storage outside the heap, in pages of its own: what a computation hands back is held here while the heap it was
// made in goes back, then made again in the heap as trimmed (a copy made while the first still stood would be
// placed among it, near the top). Throws std::bad_alloc when the pages cannot be had.
template <class T>
struct Pages {
    using value_type = T;
    Pages() = default;
    template <class U>
    Pages(const Pages<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { munmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Pages<U>&) const noexcept {
        return true;
    }
};
using PagedText = std::basic_string<char, std::char_traits<char>, Pages<char>>;
template <class T>
using PagedList = std::vector<T, Pages<T>>;

// Storage outside the heap for a computation's structures of many blocks (a lattice's steps): small blocks share
// chunks mapped for them, each unmapped once all its blocks are freed, large ones have pages of their own. Freed,
// they go back to the system whatever the heap holds above where they would have been (a module loaded, a table
// made between two valuations). A block freed in a chunk is not reused before the whole chunk is free: for
// structures made once and freed together, not for ones that grow and shrink. Null when no pages can be had.
void* take_mapped(std::size_t bytes) noexcept;
void give_mapped(void* p, std::size_t bytes) noexcept;
inline constexpr std::size_t kMappedAlignment = 16;

template <class T>
struct Mapped {
    static_assert(alignof(T) <= kMappedAlignment);
    using value_type = T;
    Mapped() = default;
    template <class U>
    Mapped(const Mapped<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = take_mapped(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { give_mapped(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Mapped<U>&) const noexcept {
        return true;
    }
};
template <class T>
using MappedList = std::vector<T, Mapped<T>>;
using MappedText = std::basic_string<char, std::char_traits<char>, Mapped<char>>;

// Pages of one owner alone, for long-lived structures that grow and shrink (a store's nodes and texts): a
// computation's temporaries (Mapped) never share their chunks, so neither pins the other's memory. An Owner is a
// handle on its pages: copies share them, and they go back to the system once the last handle and the last block
// are gone. Blocks are taken while a Within scope of the owner is open on the thread (outside any, from the
// temporaries' chunks), and a block freed is reused by the owner's next of its size, so a store growing by one
// entry at a time takes no more than it holds. A block over 4 KiB (a table's buckets) has pages of its own, given
// back as soon as it is freed.
namespace detail {
struct Pool;
}
class Owner {
public:
    Owner() = default;
    Owner(const Owner& o) noexcept;
    Owner& operator=(const Owner& o) noexcept;
    Owner(Owner&& o) noexcept : pool_(o.pool_) { o.pool_ = nullptr; }
    Owner& operator=(Owner&& o) noexcept;
    ~Owner();

private:
    friend class Within;
    friend void* take_kept(std::size_t bytes) noexcept;
    detail::Pool* pool_ = nullptr;  // made with the first block
};

// Blocks of Kept storage taken on this thread while it lives go to `owner`'s pages.
class Within {
public:
    explicit Within(Owner& owner) noexcept;
    ~Within();
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

private:
    Owner* outer_;
};

// From the pages of the owner of the innermost Within scope on this thread (the temporaries' chunks outside
// any); freed into the pages it came from, whatever the thread. Null when no pages can be had.
void* take_kept(std::size_t bytes) noexcept;
void give_kept(void* p, std::size_t bytes) noexcept;

template <class T>
struct Kept {
    static_assert(alignof(T) <= kMappedAlignment);
    using value_type = T;
    Kept() = default;
    template <class U>
    Kept(const Kept<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = take_kept(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { give_kept(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Kept<U>&) const noexcept {
        return true;
    }
};
using KeptText = std::basic_string<char, std::char_traits<char>, Kept<char>>;

}  // namespace marivel::utils::heaprelease
