#include "utils/heaprelease.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>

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

// Blocks under kOwnFrom share chunks, each starting on a multiple of kChunk so a block finds its chunk's head
// from its address; a chunk's head names its pool (none for a computation's temporaries), counts its blocks in
// use and where the next one goes. A temporaries' chunk is kChunk long; the chunk blocks are being taken from
// stays mapped once empty (a vector freed and made again in a loop maps nothing), give_back unmaps it. An owner's
// chunks grow from kFirstOwned to kLastOwned as it grows, and go back together once it has no block and no handle.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kOwnFrom = kChunk / 8;
constexpr std::size_t kFirstOwned = std::size_t{16} << 10;
// An owner's largest chunk: what its last chunk maps beyond what it holds stays within this, a part of what a
// store states it holds (a store of 20,000 quotes holds some 13 MiB).
constexpr std::size_t kLastOwned = std::size_t{256} << 10;

struct Chunk {
    detail::Pool* pool;
    Chunk* next;  // an owner's chunks, newest first
    std::size_t size;
    std::size_t top;
    std::size_t live;  // a temporaries' chunk's blocks in use
};
constexpr std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }
constexpr std::size_t kChunkHead = round_up(sizeof(Chunk), kMappedAlignment);

// One lock for every pool: held for a block's bookkeeping and the mapping it may take. Taken around fork() (see
// below), so a child never finds it held by a thread it does not have.
std::mutex chunks_mutex;
Chunk* taking = nullptr;

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return round_up(bytes, page);
}

void* map_pages(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// `size` bytes (whole pages, at most kChunk) starting on a multiple of kChunk.
Chunk* map_chunk(std::size_t size, detail::Pool* pool) {
    // kChunk more than the size, its ends given back, leaves a chunk on its own alignment.
    const std::size_t span = size + kChunk;
    auto* p = static_cast<char*>(map_pages(span));
    if (!p) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    char* chunk = p + ((kChunk - at % kChunk) % kChunk);
    if (chunk > p) munmap(p, static_cast<std::size_t>(chunk - p));
    if (p + span > chunk + size) munmap(chunk + size, static_cast<std::size_t>(p + span - (chunk + size)));
    auto* c = reinterpret_cast<Chunk*>(chunk);
    c->pool = pool;
    c->next = nullptr;
    c->size = size;
    c->top = kChunkHead;
    c->live = 0;
    return c;
}

Chunk* chunk_of(void* p) { return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) / kChunk * kChunk); }

// A temporaries' block, under the lock.
void* take_temporary(std::size_t bytes) {
    if (!taking || taking->top + bytes > kChunk) {
        Chunk* fresh = map_chunk(kChunk, nullptr);
        if (!fresh) return nullptr;
        if (taking && taking->live == 0) munmap(taking, kChunk);
        taking = fresh;
    }
    void* p = reinterpret_cast<char*>(taking) + taking->top;
    taking->top += bytes;
    ++taking->live;
    return p;
}

void give_temporary(Chunk* c) {
    if (--c->live != 0) return;
    if (c == taking)
        c->top = kChunkHead;
    else
        munmap(c, kChunk);
}

}  // namespace

namespace detail {

// An owner's pages: lists of freed blocks by size (16-byte steps to kSmall, which hold a store's nodes and texts as
// they are) and its chunks. Lives in its first chunk, after the head. A larger block (a table's buckets) has pages
// of its own, given back as soon as it is freed: a table that grows frees the buckets it had.
struct Pool {
    static constexpr std::size_t kSmall = 4096;
    static constexpr std::size_t kClasses = kSmall / kMappedAlignment;
    std::size_t handles;
    std::size_t live;
    Chunk* chunks;
    void* free[kClasses];

    static constexpr std::size_t size_class(std::size_t bytes) { return (bytes + kMappedAlignment - 1) / kMappedAlignment - 1; }
    static constexpr std::size_t class_bytes(std::size_t c) { return (c + 1) * kMappedAlignment; }
};
static_assert(Pool::kSmall < kOwnFrom);

}  // namespace detail

namespace {

using detail::Pool;

constexpr std::size_t kPoolAt = kChunkHead;
constexpr std::size_t kPoolEnd = kPoolAt + round_up(sizeof(Pool), kMappedAlignment);

Pool* make_pool() {
    Chunk* first = map_chunk(kFirstOwned, nullptr);
    if (!first) return nullptr;
    auto* pool = new (reinterpret_cast<char*>(first) + kPoolAt) Pool{};
    first->pool = pool;
    first->top = kPoolEnd;
    pool->handles = 1;
    pool->live = 0;
    pool->chunks = first;
    return pool;
}

// Every chunk back to the system (the pool itself lies in the oldest).
void unmap_pool(Pool* pool) {
    Chunk* c = pool->chunks;
    while (c) {
        Chunk* next = c->next;
        munmap(c, c->size);
        c = next;
    }
}

// An owner's block, under the lock.
void* take_owned(Pool* pool, std::size_t bytes) {
    const std::size_t k = Pool::size_class(bytes);
    if (void* p = pool->free[k]) {
        pool->free[k] = *static_cast<void**>(p);
        ++pool->live;
        return p;
    }
    bytes = Pool::class_bytes(k);
    Chunk* c = pool->chunks;
    if (c->top + bytes > c->size) {
        // The next chunk twice the last, to kLastOwned: a store of a few entries maps a few pages.
        std::size_t size = c->size < kLastOwned ? 2 * c->size : kLastOwned;
        while (size < kChunkHead + bytes) size *= 2;
        Chunk* fresh = map_chunk(size, pool);
        if (!fresh) return nullptr;
        fresh->next = c;
        pool->chunks = c = fresh;
    }
    void* p = reinterpret_cast<char*>(c) + c->top;
    c->top += bytes;
    ++pool->live;
    return p;
}

thread_local Owner* within = nullptr;

void unmap_idle_chunk() {
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    if (taking && taking->live == 0) {
        munmap(taking, kChunk);
        taking = nullptr;
    }
}

// fork() copies the lock as it is: a child forked while another thread held it (taking a block on an XVA worker)
// would wait for it for ever. The forking thread takes it (and the cache's) first, and both are let go on each side.
void lock_for_fork();
void unlock_after_fork();
[[maybe_unused]] const bool fork_safe = pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork) == 0;

}  // namespace

void* take_mapped(std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes >= kOwnFrom) return map_pages(whole_pages(bytes));
    bytes = round_up(bytes, kMappedAlignment);
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    return take_temporary(bytes);
}

void give_mapped(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (bytes >= kOwnFrom) {
        munmap(p, whole_pages(bytes));
        return;
    }
    Chunk* c = chunk_of(p);
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    give_temporary(c);
}

void* take_kept(std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes > Pool::kSmall) return map_pages(whole_pages(bytes));
    bytes = round_up(bytes, kMappedAlignment);
    Owner* owner = within;
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    if (!owner) return take_temporary(bytes);
    if (!owner->pool_ && !(owner->pool_ = make_pool())) return nullptr;
    return take_owned(owner->pool_, bytes);
}

void give_kept(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (bytes > Pool::kSmall) {
        munmap(p, whole_pages(bytes));
        return;
    }
    Chunk* c = chunk_of(p);
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    Pool* pool = c->pool;
    if (!pool) {
        give_temporary(c);
        return;
    }
    const std::size_t k = Pool::size_class(bytes);
    *static_cast<void**>(p) = pool->free[k];
    pool->free[k] = p;
    if (--pool->live == 0 && pool->handles == 0) unmap_pool(pool);
}

Owner::Owner(const Owner& o) noexcept : pool_(o.pool_) {
    if (!pool_) return;
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    ++pool_->handles;
}

Owner& Owner::operator=(const Owner& o) noexcept {
    if (this != &o) {
        Owner copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Owner& Owner::operator=(Owner&& o) noexcept {
    if (this != &o) {
        Owner gone(std::move(*this));
        pool_ = o.pool_;
        o.pool_ = nullptr;
    }
    return *this;
}

Owner::~Owner() {
    if (!pool_) return;
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    if (--pool_->handles == 0 && pool_->live == 0) unmap_pool(pool_);
}

Within::Within(Owner& owner) noexcept : outer_(within) { within = &owner; }

Within::~Within() { within = outer_; }

namespace {

void lock_for_fork() {
    chunks_mutex.lock();
#if defined(__GLIBC__)
    reserve().mutex.lock();
#endif
}

void unlock_after_fork() {
#if defined(__GLIBC__)
    reserve().mutex.unlock();
#endif
    chunks_mutex.unlock();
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
