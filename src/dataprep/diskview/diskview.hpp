// Local files: file status listings, read statistics, sampled loading and the
// worksheet archive file.
#pragma once

#include "common.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace diskview {

// Classes of the module, in load order.
void register_read_stats(py::module_& m);     // LocalFileReadStats
void register_sheetkit_file(py::module_& m);  // SheetKitFile
void register_local_file(py::module_& m);     // LocalFile (+ LocalFile.logger)

// The groups of LocalFile operations, one per source file.
void add_path_ops(tc::ClassBuilder& b);      // listing and path helpers (paths.cpp)
void add_stats_ops(tc::ClassBuilder& b);     // read statistics (stats.cpp)
void add_zip_ops(tc::ClassBuilder& b);       // extract_zip (sheetkit.cpp)
void add_sampling_ops(tc::ClassBuilder& b);  // bottom and random samples (sampling.cpp)
void add_loading_ops(tc::ClassBuilder& b);   // sampled loading (loading.cpp)
void add_key_ops(tc::ClassBuilder& b);       // key deletion (keys.cpp)

// A SheetKitFile filled from the entries of a worksheet archive (name -> bytes
// or None), raising the metadata errors of a read; the metadata's entry is
// taken out of `entries` (let go while it is decoded). Given `types`, the
// value of the JSON's member "data_column_types" is left unparsed: `types`
// gets (the JSON, as its ASCII bytes or its text, the start and end of the
// value in its UTF-8 bytes),
// or None when the dict holds that member as it is (if at all).
py::object sheetkit_from_entries(py::dict entries, py::object* types = nullptr);
// The members of a worksheet archive that its format has ("core_version",
// "meta_data", and the data parts asked for), each read within the
// decompression bound (ValueError beyond it); other members stay unread.
py::dict read_sheetkit_members(py::handle path, bool original, bool present);

// CoreDef.<name>, read at the moment of use.
py::object coredef(const char* name);
// A new LocalFileReadStats with every field given by name.
py::object make_read_stats(py::object file_size, py::object estimated_rows, double sec_per_mb,
                           py::object encoding, double confidence, py::object preview_text,
                           py::object preview_df);
// Raises ZeroDivisionError("division by zero"), as the host's true division does.
[[noreturn]] void zero_division();
// A Python number as a C++ integer, saturated at the int64 range (an integer
// of 2**63 or more acts as any other number larger than every file).
int64_t saturated_int(py::handle number);
int64_t saturated_int(double v);
// A Python number as a double; an integer beyond the double range is an infinity.
double real_of(py::handle number);

// Number of line feeds (byte 10) in a buffer.
size_t count_lf(const char* p, size_t n);
// Whether the buffer holds a byte outside the text characters (7-10, 12, 13, 27,
// 32-255 except 127).
bool has_binary_byte(const unsigned char* p, size_t n);
// Path helpers shared by the whole package.
using tc::fs_encode;
using tc::is_regular_file;
using tc::path_exists;
using tc::raise_errno;
using tc::stat_path;

// A file handed to an engine that reads it by itself (pandas, zipfile): opened
// by the reader in binary mode (a path that names no regular file is refused,
// naming it), closed when the scope ends.
class EngineFile {
public:
    explicit EngineFile(py::handle path);
    ~EngineFile();
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;
    py::object file;
};

// A regular file opened by the reader for reading bytes (a path that names
// no regular file is refused, naming it); errors become the host's OSError
// subclass naming `path`. Reads release the GIL.
class RawFile {
public:
    explicit RawFile(py::handle path);
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    int64_t size();
    // Up to n bytes from `offset` (fewer at the end of the file).
    std::string read_at(int64_t offset, size_t n);
    // Several ranges at once, in one pass without the GIL.
    std::vector<std::string> read_many(const std::vector<int64_t>& offsets, size_t n);
    void close();

private:
    [[noreturn]] void fail(int err);
    int fd_ = -1;
    py::object path_;
};

}  // namespace diskview
