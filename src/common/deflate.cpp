#include "deflate.hpp"

#include "gil.hpp"
#include "threads.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tc {

namespace {

constexpr size_t kWindow = 32 << 10;    // what a DEFLATE match may reach back
constexpr size_t kPlainOut = 256 << 10;  // the output a single stream hands on at a time
// Each helper holds a compressor (about 270 KiB) and a block or two (some
// 300 KiB in all): three keep a save's memory about what pandas takes to
// write the text plainly, and compress the two parts of a worksheet in about
// half the time pandas takes to write one of them (more helpers are faster
// still, each at its compressor's memory).
constexpr unsigned kMostHelpers = 3;

// One call of deflate over all the input it was given; false when the output
// space ran out first.
bool deflate_into(z_stream& zs, int flush) {
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("the DEFLATE compressor failed");
    if (flush == Z_FINISH) return rc == Z_STREAM_END;
    return zs.avail_out != 0;
}

}  // namespace

// A raw DEFLATE compressor at zlib's default level, made on first use.
class DeflateStream {
public:
    DeflateStream() = default;
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() {
        if (ready_) deflateEnd(&zs_);
    }
    // Room for the text of a made block and the text before it, taken on the calling thread.
    void hold_made() {
        text.reserve(kDeflateMadeBlock);
        before.reserve(kWindow);
    }
    std::string text, before;
    z_stream& get() {
        if (!ready_) {
            const int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            if (rc == Z_MEM_ERROR) throw std::bad_alloc();
            if (rc != Z_OK) throw std::runtime_error("the DEFLATE compressor cannot start");
            ready_ = true;
        }
        return zs_;
    }

private:
    z_stream zs_{};
    bool ready_ = false;
};

unsigned Deflater::default_helpers(long long expected) {
    const unsigned cores = usable_cores();
    const unsigned most = expected >= 0 && expected <= kDeflateShortStream ? 2 * kMostHelpers : kMostHelpers;
    return cores <= 1 ? 0 : std::min(cores, most);
}

// A block of the text and what it compresses to.
struct Deflater::Job {
    std::string in;
    std::string dict;  // the text just before it
    // what it compresses to: room for its bound, left uninitialised (only what is written is touched)
    std::unique_ptr<char[]> out;
    size_t out_room = 0;
    size_t out_size = 0;
    size_t length = 0;  // of the block's text
    uint32_t crc = 0;
    bool last = false;
    bool done = false;  // under Crew::m once handed to the helpers
    std::exception_ptr error;
    // of a made text: what makes it, and where the block starts in it
    const MadeText* make = nullptr;
    size_t from = 0;

    // Takes the room its output needs at most (zlib's bound and the sync flush's marker), and a made
    // block's room for its text and the text before it, on the calling thread: only what is written of
    // it is touched.
    void prepare() {
        out_room = compressBound(static_cast<uLong>(length)) + 16;
        out.reset(new char[out_room]);
    }

    // Compresses the block with `zs` (touches nothing else, holds no GIL); a made block's text is made
    // into the stream's room.
    void run(DeflateStream& stream) {
        const std::string* text = &in;
        const std::string* window = &dict;
        if (make) {
            const size_t w = std::min(kWindow, from);
            stream.before.clear();
            stream.text.clear();
            (*make)(from - w, w, stream.before);
            (*make)(from, length, stream.text);
            if (stream.text.size() != length || stream.before.size() != w) {
                throw std::logic_error("a made DEFLATE block is not its length");
            }
            text = &stream.text;
            window = &stream.before;
        }
        z_stream& zs = stream.get();
        if (deflateReset(&zs) != Z_OK) throw std::runtime_error("the DEFLATE compressor failed");
        if (!window->empty() &&
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window->data()), static_cast<uInt>(window->size())) != Z_OK) {
            throw std::runtime_error("the DEFLATE compressor failed");
        }
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text->data()));
        zs.avail_in = static_cast<uInt>(text->size());
        // (more room, should the bound ever fall short)
        size_t room = out_room;
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(out.get() + out_size);
            zs.avail_out = static_cast<uInt>(room - out_size);
            const bool ended = deflate_into(zs, last ? Z_FINISH : Z_SYNC_FLUSH);
            out_size = room - zs.avail_out;
            if (ended) break;
            std::unique_ptr<char[]> more(new char[2 * room]);
            std::memcpy(more.get(), out.get(), out_size);
            out = std::move(more);
            room *= 2;
        }
        if (!text->empty()) crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text->data()), static_cast<uInt>(text->size())));
        std::string().swap(in);
        std::string().swap(dict);
    }
};

struct Deflater::Crew {
    std::mutex m;
    std::condition_variable work, finished;
    std::deque<Job*> todo;                     // under m
    unsigned idle = 0;                         // under m
    bool stop = false;                         // under m
    std::deque<std::unique_ptr<Job>> inflight;  // the calling thread's: in order, not yet handed on
    std::unique_ptr<Job> next;                 // the block being filled
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<DeflateStream>> streams;  // the helpers', made on the calling thread
    bool cannot_start = false;
    bool made = false;  // the stream is a made text: each compressor holds room for a block's
    DeflateStream own;  // the calling thread's: the single stream, or blocks no helper takes
    std::string plain_out;

    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        work.notify_all();
        for (auto& t : threads) t.join();
    }

    void helper(DeflateStream& stream) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            ++idle;
            work.wait(lock, [&] { return stop || !todo.empty(); });
            --idle;
            if (stop) return;
            Job* job = todo.front();
            todo.pop_front();
            lock.unlock();
            try {
                job->run(stream);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                job->error = std::current_exception();
            }
            lock.lock();
            job->done = true;
            finished.notify_all();
        }
    }

    // A helper for a block waiting while none is idle, up to `most` and one
    // for each kDeflateHelperWork bytes of the `so_far` the stream has
    // held; false when there is none at all (the caller then compresses it).
    bool helper_for(unsigned most, uint64_t so_far) {
        bool busy;
        {
            std::lock_guard<std::mutex> lock(m);
            busy = idle == 0;
        }
        const uint64_t wanted = 1 + so_far / kDeflateHelperWork;
        if (busy && !cannot_start && threads.size() < most && threads.size() < wanted) {
            // one that cannot start: the work goes on with the helpers there are. Its compressor is made
            // here, as its blocks are: a thread's own heap would be taken fresh and kept after it ends.
            auto stream = std::make_unique<DeflateStream>();
            stream->get();
            if (made) stream->hold_made();
            DeflateStream* s = stream.get();
            streams.push_back(std::move(stream));
            if (!start_helper(threads, [this, s] { helper(*s); })) cannot_start = true;
        }
        return !threads.empty();
    }
};

Deflater::Deflater(std::function<void(std::string_view)> out, unsigned helpers)
    : out_(std::move(out)), helpers_(helpers), crew_(std::make_unique<Crew>()) {}

Deflater::~Deflater() = default;

void Deflater::write(std::string_view data) {
    if (finished_) throw std::logic_error("the DEFLATE stream has ended");
    if (helpers_ == 0) {
        plain(data, false);
        return;
    }
    while (!data.empty()) {
        if (!crew_->next) {
            crew_->next = std::make_unique<Job>();
            crew_->next->in.reserve(block_size());
        }
        std::string& in = crew_->next->in;
        const size_t take = std::min(data.size(), block_size() - in.size());
        in.append(data.data(), take);
        data.remove_prefix(take);
        if (in.size() == block_size()) submit(false);
    }
}

void Deflater::write_made(size_t length, const MadeText& make) {
    if (finished_ || in_ > 0 || (crew_->next && !crew_->next->in.empty())) {
        throw std::logic_error("a made DEFLATE text is a stream's whole text");
    }
    if (helpers_ == 0) {
        std::string piece;
        piece.reserve(kPlainOut);
        for (size_t at = 0; at < length; at += kPlainOut) {
            piece.clear();
            make(at, std::min(kPlainOut, length - at), piece);
            plain(piece, false);
        }
        return;
    }
    // (the empty text: the stream's end alone)
    if (length == 0) return;
    crew_->next.reset();
    crew_->made = true;
    crew_->own.hold_made();
    made_ = &make;
    made_length_ = length;
    made_at_ = 0;
    feed_made();
}

void Deflater::feed_made() {
    const size_t most = kDeflateMadeWaiting * std::max(1u, helpers_);
    while (made_pending() && crew_->inflight.size() < most) {
        auto job = std::make_unique<Job>();
        job->make = made_;
        job->from = made_at_;
        job->length = std::min(kDeflateMadeBlock, made_length_ - made_at_);
        made_at_ += job->length;
        // the text's last block ends the stream
        job->last = made_at_ == made_length_;
        enqueue(std::move(job));
    }
}

void Deflater::finish() {
    finish_later();
    if (helpers_ == 0) return;
    // the rest of a made text, as its waiting blocks are handed on
    for (feed_made(); made_pending(); feed_made()) drain(crew_->inflight.size() - 1);
    drain(0);
}

void Deflater::finish_later() {
    if (finished_) return;
    finished_ = true;
    if (helpers_ == 0) {
        plain({}, true);
        return;
    }
    if (!made_) {
        if (!crew_->next) crew_->next = std::make_unique<Job>();
        submit(true);
    }
}

bool Deflater::hand_on_ready() {
    if (helpers_ == 0) return finished_;
    drain(SIZE_MAX);
    feed_made();
    return finished_ && !made_pending() && crew_->inflight.empty();
}

void Deflater::plain(std::string_view data, bool last) {
    Crew& c = *crew_;
    z_stream& zs = c.own.get();
    c.plain_out.resize(kPlainOut);
    do {
        // zlib takes at most 4 GiB a call
        const size_t take = std::min<size_t>(data.size(), 1u << 30);
        // (crc32 of no buffer is its starting value, not the CRC so far)
        if (take > 0) crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(take)));
        in_ += take;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(take);
        data.remove_prefix(take);
        const int flush = last && data.empty() ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(c.plain_out.data());
            zs.avail_out = static_cast<uInt>(kPlainOut);
            const bool ended = without_gil([&] { return deflate_into(zs, flush); });
            const size_t made = kPlainOut - zs.avail_out;
            if (made > 0) {
                out_bytes_ += made;
                out_(std::string_view(c.plain_out.data(), made));
            }
            if (ended && (flush == Z_FINISH || zs.avail_in == 0)) break;
        }
    } while (!data.empty());
}

void Deflater::submit(bool last) {
    Crew& c = *crew_;
    std::unique_ptr<Job> job = std::move(c.next);
    job->last = last;
    job->length = job->in.size();
    if (!last) {
        // the next block's dictionary: the text just before it
        c.next = std::make_unique<Job>();
        // (the size of the block after this one)
        c.next->in.reserve(blocks_ + 1 < kDeflateFirstBlocks ? kDeflateFirstBlock : kDeflateBlock);
        const size_t w = std::min(kWindow, job->in.size());
        c.next->dict.assign(job->in.data() + job->in.size() - w, w);
    }
    enqueue(std::move(job));
}

// Hands the block to a helper (or compresses it here), then hands on what is done.
void Deflater::enqueue(std::unique_ptr<Job> job) {
    Crew& c = *crew_;
    const bool last = job->last;
    in_ += job->length;
    ++blocks_;
    Job* j = job.get();
    j->prepare();
    c.inflight.push_back(std::move(job));
    // a stream of one block is compressed here, and so are the blocks when no helper can start
    if ((last && c.inflight.size() == 1) || !c.helper_for(helpers_, in_)) {
        without_gil([&] { j->run(c.own); });
        j->done = true;
    } else {
        {
            std::lock_guard<std::mutex> lock(c.m);
            c.todo.push_back(j);
        }
        c.work.notify_one();
    }
    // a block a helper and one more at most are held (the blocks of a made text hold no text: their share waits)
    drain(j->make ? SIZE_MAX : c.threads.size() + 1);
}

// Hands on the finished blocks at the front, waiting for the front one while
// more than `keep` blocks are held.
void Deflater::drain(size_t keep) {
    Crew& c = *crew_;
    while (!c.inflight.empty()) {
        Job& front = *c.inflight.front();
        bool ready;
        {
            std::lock_guard<std::mutex> lock(c.m);
            ready = front.done;
        }
        if (!ready) {
            if (c.inflight.size() <= keep) return;
            without_gil([&] {
                std::unique_lock<std::mutex> lock(c.m);
                c.finished.wait(lock, [&] { return front.done; });
            });
        }
        hand_on(front);
        c.inflight.pop_front();
    }
}

void Deflater::hand_on(Job& job) {
    if (job.error) std::rethrow_exception(job.error);
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.length)));
    out_bytes_ += job.out_size;
    out_(std::string_view(job.out.get(), job.out_size));
}

}  // namespace tc
