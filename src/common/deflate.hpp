// The one writer of DEFLATE streams: raw DEFLATE (no zlib or gzip wrapper) at
// zlib's default level, with the CRC-32 of what went in, as a ZIP member holds
// it.
//
// On more than one core the text is cut into blocks (the first
// kDeflateFirstBlocks of kDeflateFirstBlock bytes, so that a short stream
// keeps every helper busy, the others of kDeflateBlock bytes; a made text's of
// kDeflateMadeBlock bytes), each
// compressed by a helper thread with the 32 KiB before it as its
// dictionary and ended on a byte boundary (a sync flush; the last one ends
// the stream), and the blocks' outputs are handed on in order: one plain
// DEFLATE stream any inflater reads, which does not depend on how many
// helpers ran. Helpers are taken as the work asks for them: one more only
// while every one there is busy and once the stream has passed
// kDeflateHelperWork bytes for each one there (a stream of a few blocks is
// compressed by one or two), at most three. What is held is bounded by a block a helper (and one
// more), so a stream of any length is compressed in bounded memory; the helpers' compressors and blocks
// are taken by the calling thread, from the memory it draws on, never from heaps of the helpers' own. On a single core the
// whole text is one stream on the calling thread, and so is the work of a
// helper that cannot be started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tc {

constexpr size_t kDeflateBlock = 64 << 10;
constexpr size_t kDeflateFirstBlock = 32 << 10;
constexpr size_t kDeflateFirstBlocks = 16;
constexpr size_t kDeflateHelperWork = 64 << 10;
constexpr long long kDeflateShortStream = 16LL << 20;
// What the blocks of a made text start at and are long (and the text before them that a block is given).
constexpr size_t kDeflateMadeUnit = 16;
// The block of a made text (a multiple of the unit): each is given the 32 KiB of text before it as well
// (made again, and read into the compressor's dictionary), so a larger block does less of that work a
// byte (a quarter more at this size, half at a streamed block's), at the room of a larger output for each
// block that waits.
constexpr size_t kDeflateMadeBlock = 128 << 10;
// The blocks of a made text that wait at once, for each helper.
constexpr size_t kDeflateMadeWaiting = 2;

class Deflater {
public:
    // `out` takes the compressed bytes in order, on the calling thread (which
    // holds the GIL throughout; it is let go only while waiting for helpers
    // and compressing). `helpers`: at most that many helper threads; 0 makes
    // one stream on the calling thread.
    Deflater(std::function<void(std::string_view)> out, unsigned helpers);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void write(std::string_view data);
    // The text a stream is made of, made where it is compressed: appends the
    // bytes [from, from + n) of it to the string it is given, whose room for
    // them is taken beforehand (on any thread; it touches nothing but the
    // text it is made from, which its owner keeps, and takes no memory).
    // `from` and `n` are multiples of kDeflateMadeUnit, but for the part
    // that reaches the end.
    using MadeText = std::function<void(size_t from, size_t n, std::string& out)>;
    // Writes the `length` bytes `make` makes as the stream's whole text: the
    // helpers make each block's text and the text before it, so the calling
    // thread makes none of it (on a single core it makes them in turn), into
    // room each helper holds: the blocks are handed to them without waiting,
    // and hold no text while they wait, but each holds room for its output, so
    // at most kDeflateMadeWaiting a helper wait at once (the next are handed
    // to them as those are handed on: by hand_on_ready() and finish()). No
    // other text is written to the stream; `make` is kept until every byte
    // has been handed on.
    void write_made(size_t length, const MadeText& make);
    // Ends the stream: every byte has been handed to `out` on return.
    void finish();
    // Ends the stream without waiting for its helpers: what they have not
    // compressed yet is handed on by hand_on_ready() or finish().
    void finish_later();
    // Hands on what the helpers have compressed (without waiting); true once
    // every byte of the ended stream has been handed on.
    bool hand_on_ready();

    uint32_t crc() const { return crc_; }
    uint64_t size_in() const { return in_; }
    uint64_t size_out() const { return out_bytes_; }

    // The helpers a stream is given at most by default: one per usable core,
    // at most three; none on a single core. A stream told to hold at most
    // kDeflateShortStream bytes (`expected`, when known) may take six: it is
    // over before their memory tells, and its time is the compressor's alone.
    static unsigned default_helpers(long long expected = -1);

private:
    struct Job;
    struct Crew;
    void submit(bool last);
    void enqueue(std::unique_ptr<Job> job);
    // Hands the helpers the next blocks of a made text, while fewer than its share wait.
    void feed_made();
    bool made_pending() const { return made_ != nullptr && made_at_ < made_length_; }
    void hand_on(Job& job);
    void drain(size_t keep);
    void plain(std::string_view data, bool last);
    // The size of the block being filled: told by its place in the stream alone.
    size_t block_size() const { return blocks_ < kDeflateFirstBlocks ? kDeflateFirstBlock : kDeflateBlock; }

    std::function<void(std::string_view)> out_;
    unsigned helpers_;
    std::unique_ptr<Crew> crew_;
    uint32_t crc_ = 0;
    uint64_t in_ = 0;
    uint64_t out_bytes_ = 0;
    size_t blocks_ = 0;  // blocks submitted
    bool finished_ = false;
    // a made text (its last block ends the stream): what makes it, its length, and where its next block starts
    const MadeText* made_ = nullptr;
    size_t made_length_ = 0;
    size_t made_at_ = 0;
};

}  // namespace tc
