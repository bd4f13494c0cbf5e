#include "utils/heaprelease.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace marivel::utils::heaprelease {

namespace {

// The scratch kinds registered as the library loads; their count is fixed, so registering allocates nothing.
constexpr int kMaxScratch = 32;
std::atomic<void (*)()> scratch_releases[kMaxScratch];
std::atomic<int> scratch_count{0};

thread_local const Marked* innermost = nullptr;

#if defined(__GLIBC__)
// The C library keeps, per thread, up to seven freed blocks of each of its 64 smallest sizes (requests up to
// 1,032 bytes in steps of 16) for that thread's next requests of the size. Trimming leaves them be: a few such
// blocks near the top of the heap after a large computation hold all below them mapped. They are taken out and
// freed while the cache is full of blocks made as the library loaded, low in the heap (the reserve): the freed
// ones then go back to the heap, and the reserve is taken back, leaving the cache empty.
constexpr std::size_t kCachedSizes = 64;
constexpr std::size_t kCachedEach = 7;
constexpr std::size_t request(std::size_t size_class) { return 24 + 16 * size_class; }

struct Reserve {
    std::mutex mutex;
    void* blocks[kCachedSizes][kCachedEach] = {};

    Reserve() {
        for (std::size_t c = 0; c < kCachedSizes; ++c)
            for (void*& block : blocks[c]) block = std::malloc(request(c));
    }
};

Reserve& reserve() {
    static Reserve r;
    return r;
}

// Made as the library loads, while the heap is small.
[[maybe_unused]] const bool reserve_made = (reserve(), true);

bool in(void* const (&blocks)[kCachedEach], const void* block) {
    for (const void* b : blocks)
        if (b == block) return true;
    return false;
}

void empty_thread_cache() {
    Reserve& r = reserve();
    const std::lock_guard<std::mutex> lock(r.mutex);
    void* was[kCachedSizes][kCachedEach];
    void* taken[kCachedSizes][kCachedEach];
    for (std::size_t c = 0; c < kCachedSizes; ++c) {
        for (std::size_t k = 0; k < kCachedEach; ++k) was[c][k] = r.blocks[c][k];
        for (void*& block : taken[c]) block = std::malloc(request(c));
    }
    // The cache of each size is empty now, but for blocks of the heap's own lists of free blocks of that size,
    // which it caches as it hands one out. Seven freed blocks fill it again whatever it held.
    for (std::size_t c = 0; c < kCachedSizes; ++c)
        for (void* block : r.blocks[c]) std::free(block);
    for (std::size_t c = 0; c < kCachedSizes; ++c)
        for (void* block : taken[c]) std::free(block);
    malloc_trim(0);
    // Exactly the seven cached of each size come back (last in, first out), leaving the cache empty: the
    // reserve's own blocks, and any the heap cached as the cache was emptied. Those were taken while the heap
    // was large, maybe near its top: they go back to the heap while the cache is full of blocks of the heap as
    // trimmed (a block handed out now lies within it), which then stand in for them.
    bool strangers = false;
    for (std::size_t c = 0; c < kCachedSizes; ++c)
        for (void*& block : r.blocks[c]) {
            block = std::malloc(request(c));
            strangers = strangers || !in(was[c], block);
        }
    if (!strangers) return;
    for (std::size_t c = 0; c < kCachedSizes; ++c) {
        void* fill[kCachedEach];
        for (void*& block : fill) block = std::malloc(request(c));
        for (void* block : fill) std::free(block);
        for (void*& block : r.blocks[c])
            if (!in(was[c], block)) {
                std::free(block);
                block = nullptr;
            }
        for (void*& block : fill) block = std::malloc(request(c));
        std::size_t next = 0;
        for (void*& block : r.blocks[c])
            if (!block) block = fill[next++];
        for (; next < kCachedEach; ++next) std::free(fill[next]);
    }
    malloc_trim(0);
}
#endif

// Blocks under kOwnFrom share chunks of kChunk bytes, aligned to their size so a block finds its chunk from its
// address; a chunk's head counts its blocks in use and where the next one goes. The chunk blocks are being taken
// from stays mapped once empty (a vector freed and made again in a loop maps nothing); give_back unmaps it.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kOwnFrom = kChunk / 8;

struct Chunk {
    std::size_t live;
    std::size_t top;
};
constexpr std::size_t kChunkHead = (sizeof(Chunk) + kMappedAlignment - 1) / kMappedAlignment * kMappedAlignment;

std::mutex chunks_mutex;
Chunk* taking = nullptr;

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* map_pages(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

Chunk* map_chunk() {
    // Twice the size, its ends given back, leaves a chunk on its own alignment.
    auto* p = static_cast<char*>(map_pages(2 * kChunk));
    if (!p) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    char* chunk = p + ((kChunk - at % kChunk) % kChunk);
    if (chunk > p) munmap(p, static_cast<std::size_t>(chunk - p));
    if (p + 2 * kChunk > chunk + kChunk) munmap(chunk + kChunk, static_cast<std::size_t>(p + 2 * kChunk - (chunk + kChunk)));
    auto* c = reinterpret_cast<Chunk*>(chunk);
    c->live = 0;
    c->top = kChunkHead;
    return c;
}

}  // namespace

void* take_mapped(std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes >= kOwnFrom) return map_pages(whole_pages(bytes));
    bytes = (bytes + kMappedAlignment - 1) / kMappedAlignment * kMappedAlignment;
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    if (!taking || taking->top + bytes > kChunk) {
        Chunk* fresh = map_chunk();
        if (!fresh) return nullptr;
        if (taking && taking->live == 0) munmap(taking, kChunk);
        taking = fresh;
    }
    void* p = reinterpret_cast<char*>(taking) + taking->top;
    taking->top += bytes;
    ++taking->live;
    return p;
}

void give_mapped(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (bytes >= kOwnFrom) {
        munmap(p, whole_pages(bytes));
        return;
    }
    auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) / kChunk * kChunk);
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    if (--c->live != 0) return;
    if (c == taking)
        c->top = kChunkHead;
    else
        munmap(c, kChunk);
}

namespace {

void unmap_idle_chunk() {
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    if (taking && taking->live == 0) {
        munmap(taking, kChunk);
        taking = nullptr;
    }
}

}  // namespace

Scratch::Scratch(void (*release)()) {
    const int at = scratch_count.fetch_add(1);
    if (at < kMaxScratch) scratch_releases[at].store(release);
}

void give_back() {
    const int scratch = scratch_count.load() < kMaxScratch ? scratch_count.load() : kMaxScratch;
    for (int k = 0; k < scratch; ++k)
        if (void (*release)() = scratch_releases[k].load()) release();
    unmap_idle_chunk();
#if defined(__GLIBC__)
    empty_thread_cache();
    malloc_trim(0);
#endif
}

Mark::Mark() {
#if defined(__GLIBC__)
    end_ = reinterpret_cast<std::uintptr_t>(sbrk(0));
#endif
}

bool Mark::grown() const {
#if defined(__GLIBC__)
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    return end > end_ && static_cast<double>(end - end_) >= kGrowthBytes;
#else
    return false;
#endif
}

Marked::Marked() : outer_(innermost) { innermost = this; }

Marked::~Marked() { innermost = outer_; }

bool marked_grown() { return innermost && innermost->mark().grown(); }

}  // namespace marivel::utils::heaprelease
