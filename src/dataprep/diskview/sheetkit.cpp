// The worksheet archive file: a ZIP with "core_version", "meta_data" (the
// worksheet JSON in two layers of Base64), "original_data.csv" and
// "present_data.csv".
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "base64.hpp"
#include "csvrow.hpp"
#include "jsonscan.hpp"
#include "diskview.hpp"

namespace diskview {

namespace {

const char* const kOriginal = "original_data.csv";
const char* const kPresent = "present_data.csv";

py::object utf8_bytes(py::handle text) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
    if (!b) throw py::error_already_set();
    return b;
}

// The worksheet JSON's UTF-8 bytes, which its member holds as the Base64 of
// their Base64 (made in pieces as the member is written). An ASCII text's
// UTF-8 bytes are its own characters (no copy).
struct MetaText {
    py::object owner;
    std::string_view bytes;
    explicit MetaText(py::handle text) {
        if (PyUnicode_Check(text.ptr()) && tc::chars(text).ascii) {
            owner = py::reinterpret_borrow<py::object>(text);
            bytes = std::string_view(static_cast<const char*>(tc::chars(text).data),
                                     static_cast<size_t>(tc::chars(text).length));
        } else {
            owner = utf8_bytes(text);
            bytes = std::string_view(PyBytes_AS_STRING(owner.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(owner.ptr())));
        }
    }
    size_t member_size() const { return tc::base64_length(tc::base64_length(bytes.size())); }
};

// Writes `data` in one write, flushed to the disk, to a new file created
// under a random name in the folder of `path` (never through an existing
// name or link), and moves it into place: the old file stays whole until the
// new one replaces it in one step, and passes its permission bits on. A
// failed write leaves no working file behind.
void write_replacing(py::handle path, const char* data, size_t n) {
    std::string target = fs_encode(path), temp;
    int err = 0;
    bool created = false;
    tc::without_gil([&] {
        int fd = tc::open_replacement(target, &temp);
        if (fd < 0) {
            err = errno;
        } else {
            created = true;
            size_t done = 0;
            while (done < n && !err) {
                ssize_t w = ::write(fd, data + done, n - done);
                if (w < 0) {
                    if (errno != EINTR) err = errno;
                } else {
                    done += static_cast<size_t>(w);
                }
            }
            if (!err && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
            if (!err) err = tc::commit_replacement(temp, target);
            if (err) ::unlink(temp.c_str());
        }
    });
    if (err) raise_errno(err, created ? py::reinterpret_borrow<py::object>(path) : tc::lookup("os.path", "dirname")(path));
}

// Writes the archive `fill` adds to the writer it is given straight into a
// new working file beside `path` (created as write_replacing creates it),
// flushed to the disk, and moves it into place; a failed write removes the
// working file.
void stream_replacing(py::handle path, const std::function<void(tc::ZipWriter&)>& fill) {
    py::tuple opened = tc::open_new_replacement(path);
    py::object temp = opened[0], file = opened[1];
    try {
        {
            tc::ZipWriter zip(file);
            fill(zip);
            zip.close();
        }
        file.attr("flush")();
        const int fd = tc::attr(file, "fileno")().cast<int>();
        int err = 0;
        tc::without_gil([&] { err = ::fsync(fd) != 0 ? errno : 0; });
        file.attr("close")();
        if (err != 0) raise_errno(err, path);
        tc::commit_replacement(temp, path);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // the working file goes anyway
        }
        tc::discard_replacement(temp);
        throw;
    }
}

void save_sheetkit_file(py::handle path, py::handle json_text, py::handle original, py::handle present) {
    // A path the C file calls cannot take as it is (a NUL byte would cut it
    // short and name another file) is refused before anything is touched.
    fs_encode(path);
    py::object core = utf8_bytes(coredef("CORE_VERSION"));
    const MetaText meta(json_text);
    // what the members can hold together, told before anything is written
    // (a frame's part at its widest)
    long long most = static_cast<long long>(py::len(core)) + static_cast<long long>(meta.member_size());
    std::pair<const char*, py::handle> data[] = {{kOriginal, original}, {kPresent, present}};
    py::object frame_type = tc::lookup("pandas", "DataFrame");
    py::object texts[2];
    long long widest[2] = {0, 0};
    // (a frame's columns are read once, for its bound and its text)
    std::unique_ptr<tc::FrameCsv> frames[2];
    for (int k = 0; k < 2; ++k) {
        py::handle stream = data[k].second;
        if (stream.is_none()) continue;
        if (py::isinstance(stream, frame_type)) {
            frames[k] = std::make_unique<tc::FrameCsv>(stream);
            widest[k] = frames[k]->bound();
            if (widest[k] >= 0) {
                most += widest[k];
                continue;
            }
            // a frame pandas writes: its whole text, as the other streams
            frames[k].reset();
            py::object whole = tc::lookup("io", "StringIO")();
            tc::frame_to_csv(stream, whole);
            texts[k] = utf8_bytes(whole.attr("getvalue")());
            most += static_cast<long long>(py::len(texts[k]));
            continue;
        }
        stream.attr("seek")(0);
        texts[k] = utf8_bytes(stream.attr("read")());
        most += static_cast<long long>(py::len(texts[k]));
    }
    auto fill = [&](tc::ZipWriter& zip) {
        zip.add("core_version", core);
        // (its two layers of Base64 are made by the helpers that compress them)
        zip.add_made("meta_data", meta.member_size(),
                     [&](size_t from, size_t n, std::string& out) { tc::base64_twice_part(meta.bytes, from, n, out); },
                     meta.member_size() > 0x7FFFFFFFULL);
        for (int k = 0; k < 2; ++k) {
            auto [name, stream] = data[k];
            if (stream.is_none()) continue;
            if (texts[k]) {
                zip.add(name, texts[k]);
                continue;
            }
            // a frame is written as its CSV text straight into the member (with the ZIP64 fields when it may
            // pass the classic ones); a present part whose text is the original part's (a worksheet saved
            // as it was opened or loaded) is that member's data again, compressed once
            tc::FrameCsv& csv = *frames[k];
            const auto text = [&](const std::function<void(std::string_view)>& write) { csv.write(write); };
            const bool large = widest[k] > 0x7FFFFFFFLL;
            if (k == 0 && frames[1]) zip.add_streamed_kept(name, text, large, widest[k]);
            else if (k == 1 && frames[0]) zip.add_streamed_again(name, text, large, widest[k]);
            else zip.add_streamed(name, text, large, widest[k]);
        }
    };
    // What is saved must open again: the reader inflates the members together
    // within the decompression bound, so a file past it is never written.
    const long long bound = tc::decompression_bound();
    py::object os = tc::module("os");
    py::object folder = os.attr("path").attr("dirname")(path);
    auto make_folder = [&] {
        // A bare file name is saved in the current folder.
        if (tc::truthy(folder) && !path_exists(folder)) os.attr("makedirs")(folder);
    };
    if (most <= bound && (!tc::truthy(folder) || path_exists(folder))) {
        // within the bound at its widest, into a folder that is there: written straight into the working
        // file (a refused text leaves nothing behind)
        stream_replacing(path, fill);
        return;
    }
    // else the whole archive is built in memory before the disk is touched (a new folder is made only
    // for a file that is written)
    tc::ZipWriter zip;
    fill(zip);
    if (zip.held() > bound) {
        throw py::value_error("The worksheet file would hold " + std::to_string(zip.held()) +
                              " bytes in its members together, beyond the " + std::to_string(bound) +
                              " bytes a worksheet file may decompress to when it is opened");
    }
    py::bytes archive = zip.finish();
    make_folder();
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(archive.ptr(), &p, &n) < 0) throw py::error_already_set();
    write_replacing(path, p, static_cast<size_t>(n));
}

std::string version_text(py::handle v) { return v.is_none() ? "None" : std::string(tc::utf8(tc::to_text(v))); }

bool saved_by_newer_core(py::handle saved) {
    if (saved.is_none()) return false;
    try {
        py::object parse = tc::lookup("packaging.version", "parse");
        py::object mine = parse(saved), running = parse(coredef("CORE_VERSION"));
        int r = PyObject_RichCompareBool(mine.ptr(), running.ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return false;
    }
}

// Whether `value` is bytes whose every byte is ASCII.
bool ascii_bytes(py::handle value) {
    if (!PyBytes_CheckExact(value.ptr())) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value.ptr()));
    const Py_ssize_t n = PyBytes_GET_SIZE(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (p[i] >= 0x80) return false;
    }
    return true;
}

}  // namespace

namespace {

// The bytes under the two layers of the member `outer` (bytes), or null when
// they are not Base64 as the writer writes it (the host's decoder then gives
// its own result or error). When nothing else holds the member, its bytes
// are undone in place (each byte under the layers lands before the
// characters it comes from, once both layers are known to be sound): the
// member's memory alone is taken.
py::object unwrap_member(py::object& outer) {
    const std::string_view text(PyBytes_AS_STRING(outer.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(outer.ptr())));
    size_t n = 0;
    if (Py_REFCNT(outer.ptr()) == 1 && PyBytes_CheckExact(outer.ptr())) {
        if (!tc::unwrap_twice(text, [](char) {})) return py::object();
        char* out = PyBytes_AS_STRING(outer.ptr());
        tc::unwrap_twice(text, [&](char b) { out[n++] = b; });
        PyObject* made = outer.release().ptr();
        if (_PyBytes_Resize(&made, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(text.size() / 4 * 3 / 4 * 3 + 3));
    if (!made) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(made);
    char* out = PyBytes_AS_STRING(made);
    if (!tc::unwrap_twice(text, [&](char b) { out[n++] = b; })) return py::object();
    made = result.release().ptr();
    if (_PyBytes_Resize(&made, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// The worksheet JSON of the entries' "meta_data" member: its bytes when they
// are ASCII, else its text; raising the metadata errors of a read.
py::object meta_text(py::dict entries, const std::string& v, py::handle version) {
    if (!entries.contains("meta_data"))
        tc::raise(PyExc_SystemError, "Could not find worksheet meta_data. File was saved with version:" + v);
    // (each layer is let go once the next is made: a wide worksheet's JSON
    // is megabytes, each layer a third more)
    py::object outer = entries["meta_data"];
    if (PyDict_DelItemString(entries.ptr(), "meta_data") != 0) throw py::error_already_set();
    // Base64 of ASCII bytes is the Base64 of their text: the text is made
    // only of bytes that are not ASCII (whose decoding fails as it did)
    auto as_text = [](py::object layer) { return ascii_bytes(layer) ? layer : layer.attr("decode")("utf-8"); };
    outer = as_text(std::move(outer));
    if (py::len(outer) == 0)
        tc::raise(PyExc_SystemError, "Could not find worksheet metadata. File was saved with version:" + v);
    try {
        py::object json_bytes;
        if (PyBytes_Check(outer.ptr())) json_bytes = unwrap_member(outer);
        if (!json_bytes) {
            py::object b64decode = tc::lookup("base64", "b64decode");
            py::object inner = b64decode(outer);
            outer = py::object();
            inner = as_text(std::move(inner));
            json_bytes = b64decode(inner);
        }
        outer = py::object();
        if (ascii_bytes(json_bytes)) return json_bytes;  // its own text, as it is
        return json_bytes.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        if (saved_by_newer_core(version)) {
            tc::raise_from(PyExc_SystemError,
                           "File was saved with a newer version " + v + " and you have " +
                               std::string(tc::utf8(tc::to_text(coredef("CORE_VERSION")))) +
                               "\n\nPlease upgrade Tarvena AI app and try opening the file again.",
                           e);
        }
        tc::raise_from(PyExc_SystemError,
                       "Could not load worksheet metadata. File was saved with version:" + v +
                           "\n\nPlease consider upgrading or re-installing Tarvena AI app.",
                       e);
    }
}

// The worksheet JSON parsed, but for the value of its member "data_column_types",
// which `types` gets as (the JSON, its start, its end) in UTF-8 bytes; None
// there when the JSON is not split so (the dict then holds that member, if any).
// The JSON as a text (of ASCII bytes, their text).
py::object json_text_of(py::handle json) {
    if (!PyBytes_Check(json.ptr())) return py::reinterpret_borrow<py::object>(json);
    PyObject* text = PyUnicode_DecodeASCII(PyBytes_AS_STRING(json.ptr()), PyBytes_GET_SIZE(json.ptr()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object parse_split(py::object json, py::object& types) {
    types = py::none();
    const std::string_view t = PyBytes_Check(json.ptr())
                                   ? std::string_view(PyBytes_AS_STRING(json.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(json.ptr())))
                                   : tc::utf8(json);
    auto whole = [&] { return tc::json_loads(json_text_of(json)); };
    size_t begin = 0, end = 0;
    bool found = false;
    if (!tc::json_member_span(t, "data_column_types", begin, end, found) || !found) return whole();
    std::string rest;
    rest.reserve(t.size() - (end - begin) + 4);
    rest.append(t.substr(0, begin)).append("null").append(t.substr(end));
    py::object parsed;
    try {
        parsed = tc::json_loads(tc::make_text(rest));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return whole();  // its own error, where the whole text has it
    }
    if (PyDict_DelItemString(parsed.ptr(), "data_column_types") != 0) throw py::error_already_set();
    types = py::make_tuple(json, begin, end);
    return parsed;
}

}  // namespace

py::object sheetkit_from_entries(py::dict entries, py::object* types) {
    py::object record = tc::lookup("tarvenacore.diskview", "SheetKitFile")();
    py::object version = py::none();
    try {
        if (entries.contains("core_version")) version = entries["core_version"].attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        version = py::none();
    }
    record.attr("saving_core_version") = version;
    std::string v = version_text(version);
    py::object json = meta_text(entries, v, version);
    if (types) {
        record.attr("sheetkit_data_dict") = parse_split(std::move(json), *types);
    } else {
        py::object text = json_text_of(json);
        json = py::object();  // (its bytes are let go before the text is parsed)
        record.attr("sheetkit_data_dict") = tc::json_loads(text);
    }
    py::object bytes_io = tc::lookup("io", "BytesIO");
    std::pair<const char*, const char*> data[] = {{kOriginal, "original_data"}, {kPresent, "present_data"}};
    for (auto& [entry, field] : data) {
        if (!entries.contains(entry)) continue;
        py::object value = entries[entry];
        if (value.is_none()) value = py::bytes("");
        Py_ssize_t n = py::len(value);
        if (n > 0) record.attr((std::string(field) + "_size").c_str()) = py::int_(n);
        record.attr((std::string(field) + "_bytes_io").c_str()) = bytes_io(value);
    }
    return record;
}

py::dict read_sheetkit_members(py::handle path, bool original, bool present) {
    py::dict out;
    EngineFile opened(path);
    tc::ZipArchive zip(opened.file, tc::ArchiveKind::worksheet);
    std::vector<const char*> names;
    std::vector<py::object> infos;
    for (const char* name : {"core_version", "meta_data", kOriginal, kPresent}) {
        if ((!original && name == kOriginal) || (!present && name == kPresent)) continue;
        py::object info = zip.member(name);
        if (info.is_none()) continue;
        names.push_back(name);
        infos.push_back(std::move(info));
    }
    py::list contents = zip.read_together(infos);
    for (size_t k = 0; k < names.size(); ++k) out[names[k]] = contents[k];
    return out;
}

namespace {

py::object read_sheetkit_file(py::handle path, py::handle preview_only) {
    bool preview = tc::truthy(preview_only);
    py::dict entries = read_sheetkit_members(path, !preview, true);
    if (preview) entries[kOriginal] = py::none();
    return sheetkit_from_entries(entries);
}

// The whole archive as read_sheetkit_file reads it, for the worksheet's own
// open: its column types member is left as its JSON text (a wide frame's
// thousands of entries are read natively from it, never made as objects).
py::tuple open_sheetkit_file(py::handle path) {
    py::object types;
    py::object record = sheetkit_from_entries(read_sheetkit_members(path, true, true), &types);
    return py::make_tuple(record, types);
}


py::object extract_zip(py::handle input_zip, py::handle ignored) {
    bool skip = !ignored.is_none() && py::len(ignored) > 0;
    py::dict out;
    EngineFile opened(input_zip);
    tc::ZipArchive zip(opened.file, tc::ArchiveKind::archive);
    for (py::handle info : zip.members()) {
        py::object name = tc::attr(info, "filename");
        if (skip && ignored.contains(name)) continue;
        out[name] = zip.read(info);
    }
    return out;
}

void init_sheetkit_file(py::handle self) {
    self.attr("saving_core_version") = py::none();
    self.attr("sheetkit_data_dict") = py::none();
    self.attr("original_data_bytes_io") = py::none();
    self.attr("original_data_size") = py::int_(0);
    self.attr("present_data_bytes_io") = py::none();
    self.attr("present_data_size") = py::int_(0);
}

}  // namespace

void register_sheetkit_file(py::module_& m) {
    tc::ClassBuilder b(m, "SheetKitFile");
    b.doc("The contents of an opened worksheet archive file.");
    b.init({}, init_sheetkit_file);
    b.staticmethod("save_sheetkit_file",
                   {{"path", tc::Str}, {"sheetkit_data_json", tc::Str}, tc::opt("original_df_str_io"), tc::opt("present_df_str_io")},
                   save_sheetkit_file,
                   "Write a worksheet archive: the JSON and the CSV texts of the given streams (or of the given "
                   "frames, written as the worksheet's CSV parts as they are deflated), through a new working file "
                   "beside it that then replaces the old one.");
    b.staticmethod("read_sheetkit_file", {{"path", tc::Str}, tc::Param("preview_only", py::bool_(false))},
                   read_sheetkit_file,
                   "Open a worksheet archive; with preview_only the original data is not read.");
    b.staticmethod("_open_sheetkit_file", {{"path", tc::Str}}, open_sheetkit_file,
                   "Open a worksheet archive whole for the worksheet: (the record, whose dict lacks the member "
                   "\"data_column_types\", and (the JSON, as its ASCII bytes or its text, and the start and end "
                   "of that member's value in its UTF-8 bytes)); None in place of the latter when the dict holds that member as it is, if at all.");
    b.build();
}

void add_zip_ops(tc::ClassBuilder& b) {
    b.staticmethod("extract_zip", {"input_zip", tc::opt("ignored_files", tc::List)}, extract_zip,
                   "Read every entry of a ZIP archive (but the ignored names) into a dict of bytes, each within the "
                   "decompression bound; entries neither stored nor deflated are refused.");
}

}  // namespace diskview
