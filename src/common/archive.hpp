// The one reader of ZIP-based files: worksheet files, workbooks (.xlsx) and
// any other archive. Before a member is read, or an engine (pandas, openpyxl)
// sees the file, the archive is checked against the member bounds: the count
// of members and the size of the central directory its end record declares
// (before zipfile parses it) and the members found, each member's
// compression method and declared size, and, for what an engine reads, the
// bytes each member's data actually inflates to (a reader that stops at the
// declared size does not bound what an engine inflates in one call).
#pragma once

#include "gil.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc {

class Deflater;

// What a ZIP-based file is: it names the file in a refusal and says which
// compression methods its members may use.
enum class ArchiveKind {
    worksheet,  // the worksheet file: DEFLATE members only, as its writer writes them
    workbook,   // a spreadsheet: stored and DEFLATE members
    archive,    // any other ZIP archive: stored and DEFLATE members
};

// The most members a ZIP-based file may hold, and the most bytes its central
// directory may take (about 400 bytes a member at the count bound).
constexpr long long kMaxArchiveMembers = 10000;
constexpr long long kMaxCentralDirectoryBytes = 4LL << 20;

// limits__max_decompressed_reply_bytes, read at the moment of use: the most
// bytes a member may inflate to (and a workbook read whole may take).
long long decompression_bound();

// What a sheet's table may span: a cell of the table pandas builds takes at
// least this many bytes (a slot in its row's list and one in its frame's
// column), so a sheet may span the decompression bound over this many cells:
// at most about the bound in memory for the empty cells an engine fills in.
constexpr long long kBytesPerCell = 16;

class SheetSpan;

// A refusal of the bounds: a ValueError naming the file's kind, the member
// and the bound. Its own type, so that a caller that tolerates a file it
// cannot read (zipfile's BadZipFile, an engine's error) never takes a refusal
// for one.
class ArchiveRefused : public py::value_error {
public:
    using py::value_error::value_error;
};

// A ZIP archive read from a binary file object (seekable), checked when made
// (ArchiveRefused); a file that is no ZIP archive raises zipfile's BadZipFile.
class ZipArchive {
public:
    ZipArchive(py::handle file, ArchiveKind kind);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // The member of that name (its ZipInfo), or None.
    py::object member(const char* name) const;
    // Every member, in central-directory order.
    py::list members() const;
    // A stream of the member, once its compression method and declared size
    // pass (members never opened are never checked): its reads end at its
    // declared size, which is within the bound.
    py::object open_member(py::handle info) const;
    // The member's whole content, read in pieces within the bound. What the
    // reads of one archive take together is within the bound too (refused
    // before inflating past it): many members each just within it are no
    // way around it.
    py::bytes read(py::handle info);
    // The contents of several members, as read() gives each of them (and
    // within the bound together), the members inflated side by side on
    // helper threads.
    py::list read_together(const std::vector<py::object>& infos);
    // Checks every member as open_member does and inflates its data once, counting
    // what it holds (a DEFLATE stream may hold more than its member declares)
    // and what the members hold together: refused beyond the bound. What an
    // engine then inflates of these bytes is within it. A workbook's XML
    // members are read for the table their cell references span (rows by
    // columns), refused past the bound over kBytesPerCell.
    void measure();
    void close();

private:
    void check(py::handle info) const;
    [[noreturn]] void refuse_size(py::handle info, py::handle size) const;
    void refuse_sheet(py::handle info, const SheetSpan& span) const;
    // Counts n more bytes taken by this archive's reads (refused past the bound).
    void take(py::handle info, long long n);
    const char* holder() const;
    py::object file_;
    py::object zf_;
    ArchiveKind kind_;
    long long bound_;
    long long taken_ = 0;
};

// Whether the file object holds a ZIP archive (its end record is found), as
// zipfile.is_zipfile tells.
bool is_zip_archive(py::handle file);

// A workbook read whole through the file reader (within the decompression
// bound) and checked as a ZipArchive whose every member was measured: an
// engine reads it from these bytes, never from the path.
struct CheckedWorkbook {
    py::bytes data;
};
CheckedWorkbook check_workbook(py::handle path);
// Its first sheet as a data frame (pandas' read_excel with its defaults).
py::object read_workbook(const CheckedWorkbook& workbook);

// A new ZIP archive built in memory or written to a binary file object, its
// members deflated in the order added (plain DEFLATE at the compressor's
// default level, as the file format has it, made by the Deflater on helper
// threads), each with its sizes and CRC after its data: the file is written
// front to back, never sought. A member whose content is the one before it
// (add_streamed_kept, add_streamed_again) is written with that member's data.
class ZipWriter {
public:
    ZipWriter();
    // One written straight into the binary file object `file` (then close()
    // ends it; finish() is for one in memory).
    explicit ZipWriter(py::handle file);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    void add(const char* name, py::handle data);
    // Adds a member whose content `content` hands to the function it is
    // given, in pieces: each is deflated as it comes, so the whole content is
    // never held. With `large` (content that may pass 2 GiB) the member has
    // the ZIP64 fields from its start. `expected`: the most bytes the content
    // holds, when known (the helpers compressing it are sized by it).
    void add_streamed(const char* name, const std::function<void(const std::function<void(std::string_view)>&)>& content,
                      bool large = false, long long expected = -1);
    // add_streamed, keeping what the content compresses to (while that is at most kKeptData bytes) for
    // the next member of add_streamed_again.
    void add_streamed_kept(const char* name,
                           const std::function<void(const std::function<void(std::string_view)>&)>& content,
                           bool large = false, long long expected = -1);
    // add_streamed, but a content that is byte for byte the content of the member add_streamed_kept kept
    // is not compressed again: the member's data is that member's data (the content is told from it by
    // inflating the kept data beside it as it comes, which takes a compressor's work away).
    void add_streamed_again(const char* name,
                            const std::function<void(const std::function<void(std::string_view)>&)>& content,
                            bool large = false, long long expected = -1);
    // The most compressed bytes add_streamed_kept keeps (the room is taken once, touched as it is
    // written): about what a CSV writer holds beside the frame, so that the parts of a wide frame are
    // compressed once and a long frame's save holds no copy of its data.
    static constexpr size_t kKeptData = 1 << 20;
    // Adds a member of `length` bytes that `make` makes (Deflater::write_made):
    // the helpers compressing it make its text, so the calling thread makes
    // none of it, and go on while the members after it are made (whose data
    // is held meanwhile, and written after it: the archive keeps its order).
    // `make` is called until the member is written whole (at the next
    // member's end, or close()).
    void add_made(const char* name, size_t length, const std::function<void(size_t, size_t, std::string&)>& make,
                  bool large = false);
    // What the members added so far hold together, uncompressed: what a read
    // of the whole archive inflates.
    long long held();
    // The archive's bytes; nothing can be added afterwards.
    py::bytes finish();
    // Writes the archive's directory: nothing can be added afterwards.
    void close();

private:
    struct Entry;
    // What a member's data holds: the CRC-32 and size of its content, and its own size.
    struct Figures {
        uint32_t crc;
        uint64_t size, compressed;
    };
    using Data = std::function<void(std::string_view)>;
    // Adds a member whose data `write` hands to the function it is given (in order), telling its figures.
    void add_member(const char* name, bool large, const std::function<Figures(const Data&)>& write);
    // The figures of a member whose content `fill` writes to a compressor whose output goes to `data`.
    static Figures compressed(unsigned helpers, const Data& data, const std::function<void(Deflater&)>& fill);
    std::string local_header(const Entry& e) const;
    void end_member(Entry e, const Figures& figures);
    // The data and figures add_streamed_kept kept, for the next member.
    struct Kept {
        std::string data;
        Figures figures{};
    };
    std::unique_ptr<Kept> kept_;
    // Waits for the made member behind, and writes its rest and its descriptor.
    void settle();
    struct Behind;
    std::unique_ptr<Behind> behind_;
    void emit(std::string_view bytes);
    void write_out(std::string_view bytes);
    void flush();
    py::object buffer_;
    py::object write_;
    std::string pending_;  // bytes not yet written to the file
    uint64_t at_ = 0;      // bytes of the archive so far
    std::vector<Entry> entries_;
    uint16_t date_ = 0, time_ = 0;
    bool closed_ = false;
    long long held_ = 0;
};

}  // namespace tc
