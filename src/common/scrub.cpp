#include "scrub.hpp"

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

// The forms of the secrets to cut out, longest first (text forms).
py::list forms_of(py::handle secrets) {
    py::list forms;
    if (secrets.is_none()) return forms;
    py::object quote = lookup("urllib.parse", "quote"), quote_plus = lookup("urllib.parse", "quote_plus");
    for (py::handle s : secrets) {
        if (s.is_none() || !PyUnicode_Check(s.ptr()) || PyUnicode_GET_LENGTH(s.ptr()) == 0) continue;
        py::object variants[] = {py::reinterpret_borrow<py::object>(s), quote(s, py::arg("safe") = ""), quote(s),
                                 quote_plus(s)};
        for (py::object& v : variants) {
            if (!forms.contains(v)) forms.append(v);
        }
    }
    forms.attr("sort")(py::arg("key") = module("builtins").attr("len"), py::arg("reverse") = true);
    return forms;
}

py::object scrub_with(py::handle text, const py::list& forms) {
    bool is_text = PyUnicode_Check(text.ptr()), is_bytes = PyBytes_Check(text.ptr());
    if ((!is_text && !is_bytes) || py::len(forms) == 0) return py::reinterpret_borrow<py::object>(text);
    py::object out = py::reinterpret_borrow<py::object>(text);
    py::object mark = is_text ? py::object(py::str(kScrubbed)) : py::object(py::bytes(kScrubbed));
    for (py::handle f : forms) {
        py::object form = is_text ? py::reinterpret_borrow<py::object>(f) : py::object(f.attr("encode")("utf-8"));
        if (out.contains(form)) out = out.attr("replace")(form, mark);
    }
    return out;
}

py::object scrub_value(py::handle value, const py::list& forms) {
    if (PyDict_Check(value.ptr())) {
        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) copy[item.first] = scrub_with(item.second, forms);
        return copy;
    }
    return scrub_with(value, forms);
}

}  // namespace

py::object scrub(py::handle text, py::handle secrets) { return scrub_with(text, forms_of(secrets)); }

void scrub_exception(py::handle exc, py::handle secrets) {
    py::list forms = forms_of(secrets);
    if (py::len(forms) == 0 || exc.is_none()) return;
    py::tuple args = exc.attr("args");
    py::list clean;
    for (py::handle a : args) clean.append(scrub_value(a, forms));
    exc.attr("args") = py::tuple(clean);
    py::object dict = py::getattr(exc, "__dict__", py::none());
    if (!dict.is_none()) {
        for (auto item : py::dict(dict)) {
            PyObject* v = item.second.ptr();
            if (PyUnicode_Check(v) || PyBytes_Check(v) || PyDict_Check(v)) {
                dict[item.first] = scrub_value(item.second, forms);
            }
        }
    }
}

void scrub_reply(py::handle reply, py::handle secrets) {
    py::list forms = forms_of(secrets);
    if (py::len(forms) == 0) return;
    // The body is read whole first (a streamed reply would not be read later).
    py::object content = py::getattr(reply, "content", py::none());
    if (PyBytes_Check(content.ptr())) reply.attr("_content") = scrub_with(content, forms);
    py::object reason = py::getattr(reply, "reason", py::none());
    if (PyUnicode_Check(reason.ptr())) reply.attr("reason") = scrub_with(reason, forms);
}

}  // namespace tc
