// Prediction step: the frame scored in batches by a model's prediction
// endpoint (CSV over HTTP POST, optionally compressed), or extended by a
// forecast.
//
// Replies are read raw through the common HTTP road, before any transparent
// content decoding of the HTTP client, and are limited in size
// (PREDICT_API_MAX_REPLY_BYTES, also once decompressed). Query values are
// percent-encoded. The token goes only into the authorization header: it
// never reaches a log line or an error text.
#include "tablecraft.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tablecraft {
namespace {

// The text ends inside an open bracket: failed_status appends the host name and the closing ")",
// so both places have to change together.
constexpr const char* kNoteHead =
    "\n\nIMPORTANT NOTE: For local desktop k8s deployments, only one model per model deployment works. "
    "To test multiple models, please predict using offline files on your computer OR use an external DNS "
    "with an internet IP address other than 127.0.0.1 (or ";

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::str head_text(py::handle frame) { return py::str(frame.attr("head")()); }

// Filled once by predict before the first batch and then passed to send as const, so all batches
// of a step share one URL, one set of headers and one token.
struct Exchange {
    py::object url;
    py::dict headers;
    py::object proxies;
    py::object verify;
    py::object timeout;
    py::object algo;  // None: no compression
    py::str token;
    // Largest reply in bytes. send applies it twice: to the body as received and again to the
    // decompressed result.
    py::ssize_t cap = 0;
};

// The start of a failed reply's body (the road keeps at most its first
// kKeptErrorBody bytes, scrubbed of the token).
[[noreturn]] void failed_status(const Exchange& ex, py::handle resp) {
    py::object status = tc::attr(resp, "status_code");
    py::str text = tc::attr(resp, "content").attr("decode")("utf-8", "replace");
    // The cut comes after decoding, so it counts 1000 characters, not bytes, and cannot split a
    // multi-byte character.
    text = text[py::slice(0, 1000, 1)];
    py::str note("");
    py::object host = tc::attr(runner_class(), "LOCAL_K8S_HOST_NAME");
    // The hint is added only for a 404 from a URL that holds the local host name. The truthy test
    // matters because an empty name is contained in any string and would add the hint to every
    // 404.
    if (status.equal(py::int_(404)) && tc::truthy(host) && ex.url.contains(host)) {
        note = py::str(kNoteHead) + tc::to_text(host) + py::str(")\n\n");
    }
    py::str msg = py::str("Could not predict using API. Status: ") + tc::to_text(status) + py::str(" ") + note +
                  py::str(" ") + text;
    // Raised inside the try block of send, so a reply other than 200 uses up one try like a
    // network failure does.
    tc::raise(PyExc_ConnectionError, msg);
}

// Up to RETRY_API_FAILURE tries; the reply body of the first 200, or None
// when no try was made. Every failure is tried again, a time-out after the
// batch went out included: scoring a batch changes nothing the reply depends
// on, so the model host receiving it again costs time, never a wrong result,
// and each try keeps its own deadline (a batch takes at most the tries times
// the deadline).
py::object send(const Exchange& ex, py::handle body) {
    py::object tries = tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), "RETRY_API_FAILURE");
    long retries = tries.cast<long>();
    long try_count = 0;
    tc::ReplyRules rules;
    rules.secrets = py::make_tuple(ex.token);
    rules.max_body = ex.cap;
    // The body has to arrive still compressed, because decompress_capped below unpacks it under
    // the size limit.
    rules.raw = true;
    // the whole exchange within the time-out (10 seconds unless it is a
    // number), and the time the batch takes to send
    const double seconds = tc::sending_deadline(tc::deadline_of(ex.timeout, 10), body);
    // With 3 tries, the first two failures raise try_count to 1 and 2 and loop again at once, with
    // no pause here; the third makes it 3 and leaves with the error. A setting of 0 or less skips
    // the loop.
    while (try_count < retries) {
        try {
            py::dict kw;  // a new one each try: the road adds its own hooks to it
            kw["data"] = body;
            kw["headers"] = ex.headers;
            kw["proxies"] = ex.proxies;
            kw["verify"] = ex.verify;
            kw["timeout"] = ex.timeout;
            py::object resp = tc::request_within(py::none(), "POST", ex.url, kw, seconds, rules);
            // The status is checked before any decompression, so the body of a failed reply is
            // read as plain text, whatever algorithm the step uses.
            if (!tc::attr(resp, "status_code").equal(py::int_(200))) failed_status(ex, resp);
            py::object result = tc::attr(resp, "content");
            if (!ex.algo.is_none()) {
                // Still within the try: a reply that cannot be unpacked, or grows beyond the cap,
                // counts as a failure and the batch is sent again.
                result = decompress_capped(ex.algo, result, ex.cap);
                tc::check_exact(result, &PyBytes_Type, "df_bytes");
            }
            return result;
        } catch (py::error_already_set& e) {
            // Tested before counting, so an error that must propagate leaves immediately even when
            // tries remain.
            if (tc::must_propagate(e)) throw;
            ++try_count;
            // Rethrows the error of the last try; those of earlier tries are dropped.
            if (try_count >= retries) throw;
        }
    }
    return py::none();
}

// An empty `safe` makes quote encode "/" too, which it leaves alone by default: "a/b&c" becomes
// "a%2Fb%26c", so a value cannot break up the query string.
std::string percent(py::handle value) {
    py::object quoted = tc::module("urllib.parse").attr("quote")(tc::to_text(value), py::arg("safe") = "");
    return std::string(tc::utf8(quoted));
}

// Reads and checks the step's parameters, fills one Exchange, cuts the frame into batches, sends
// them in order and stacks the replies. The stacked result is then joined to the frame: to its
// right for predictions, below it for a forecast. Replies carry no row key, so everything depends
// on keeping the row order.
py::object predict(py::handle df, py::handle step) {
    py::object runner = runner_class();
    py::object logger = tc::attr(runner, "logger");
    py::object core = tc::lookup("tarvenacore.basekinds", "CoreDef");
    py::object pd = tc::module("pandas");
    py::tuple network = tc::attr(tc::lookup("tarvenacore.basesettings", "basesettings_glbl"),
                                 "get_requests_proxy_settings")();
    py::object params = params_of(step);

    Exchange ex;
    ex.proxies = network[0];
    ex.verify = network[1];
    ex.timeout = tc::attr(core, "PREDICT_API_REQUEST_TIMEOUT_SEC");
    std::string url(tc::utf8(tc::to_text(get_param(params, "PREDICT_API_URL"))));
    std::vector<std::string> query;
    // The presence of this parameter switches the whole function to forecasting: one request
    // without a body, no row count checks, and the reply appended as new rows.
    bool is_time_series = has_param(params, "MODEL_FORECAST_HORIZON");
    if (is_time_series) query.push_back("fh=" + percent(get_param(params, "MODEL_FORECAST_HORIZON")));
    tc::host_assert(has_param(params, "PREDICT_API_TOKEN"), "PREDICT_API_TOKEN must be provided");
    ex.token = tc::to_text(get_param(params, "PREDICT_API_TOKEN"));
    py::object batch_size = has_param(params, "PREDICT_API_BATCH_SIZE") ? get_param(params, "PREDICT_API_BATCH_SIZE")
                                                                        : tc::attr(core, "PREDICT_API_DEFAULT_BATCH_SIZE");
    py::list column_list;
    py::object given_columns = has_param(params, "COLUMN_LIST") ? get_param(params, "COLUMN_LIST") : py::none();
    // An empty or None COLUMN_LIST means all columns of the frame. Both branches build a new list,
    // so the append below does not alter the step's own parameter.
    if (!given_columns.is_none() && tc::truthy(given_columns)) {
        column_list = builtin("list")(given_columns);
    } else {
        column_list = builtin("list")(tc::attr(df, "columns"));
    }
    if (has_param(params, "PREDICT_API_GROUND_TRUTH_COL")) {
        py::object truth = get_param(params, "PREDICT_API_GROUND_TRUTH_COL");
        query.push_back("ground_truth_column=" + percent(truth));
        // The ground truth column is sent with the rows, so MODEL_COLUMN_LIST must name it as
        // well: COLUMN_LIST [a, b] plus truth y needs three model names, the last one for y.
        column_list.append(truth);
    }
    py::object new_column_name = has_param(params, "NEW_COLUMN_NAME") ? get_param(params, "NEW_COLUMN_NAME") : py::none();
    tc::check_exact(new_column_name, &PyUnicode_Type, "NEW_COLUMN_NAME", true);
    py::object renamed_columns_dict = py::none();
    if (has_param(params, "MODEL_COLUMN_LIST")) {
        py::object model_columns = get_param(params, "MODEL_COLUMN_LIST");
        if (!model_columns.is_none() && tc::truthy(model_columns)) {
            tc::host_assert(py::len(column_list) == py::len(model_columns));
            py::dict renames;
            py::list model_list = builtin("list")(model_columns);
            // Names are paired by position: [a, b] with [x, y] gives {a: x, b: y}.
            for (size_t i = 0; i < py::len(column_list) && i < py::len(model_list); ++i) {
                set_item(renames, column_list[i], model_list[i]);
            }
            renamed_columns_dict = renames;
        }
    }
    py::ssize_t row_count = static_cast<py::ssize_t>(py::len(df));
    py::object quotient = py::int_(row_count) / batch_size;  // true division; 0 raises ZeroDivisionError
    // int() drops the fraction, so the batch size sets the number of batches and is not a ceiling
    // on their rows: 250 rows at a batch size of 100 give 2.5, hence 2 batches of 125 rows.
    py::ssize_t df_split_count = builtin("int")(quotient).cast<py::ssize_t>();
    // A frame with fewer rows than the batch size, or none, gives 0 here and still makes one
    // request.
    if (df_split_count < 1) df_split_count = 1;
    ex.algo = py::none();
    if (has_param(params, "COMPRESSION_ALGO")) {
        py::object algo = get_param(params, "COMPRESSION_ALGO");
        tc::check_exact(algo, &PyUnicode_Type, "COMPRESSION_ALGO", true);
        py::object accepted = tc::attr(core, "PREDICT_API_COMPRESSION_ALGOS");
        // A COMPRESSION_ALGO that is present but None is not accepted; to send plain CSV the
        // parameter has to be left out.
        bool known = !algo.is_none() && accepted.contains(algo);
        std::string msg = std::string(tc::utf8(tc::to_text(algo))) + " compression algorithm is not supported";
        tc::host_assert(known, msg.c_str());
        ex.algo = algo;
    }
    ex.cap = tc::attr(runner, "PREDICT_API_MAX_REPLY_BYTES").cast<py::ssize_t>();
    // The first pair takes "?" and later ones "&", as in "?fh=12&ground_truth_column=y". This
    // relies on PREDICT_API_URL having no query string of its own.
    for (size_t i = 0; i < query.size(); ++i) url += (i == 0 ? "?" : "&") + query[i];
    ex.url = py::str(url);
    ex.headers["authorization"] = py::str("Bearer ") + ex.token;
    ex.headers["content-type"] = "text/csv";
    if (ex.algo.is_none()) {
        ex.headers["content-disposition"] = "attachment; filename=data.csv";
    } else {
        ex.headers["content-disposition"] = py::str("attachment; filename=data.csv.") + ex.algo;
        // Tells the endpoint how to unpack the body, so it must name the same algorithm that
        // _compress_df gets below.
        ex.headers["content-encoding"] = ex.algo;
    }

    // Batches of consecutive rows: the first n mod k hold one row more.
    std::vector<py::object> chunk_df_list;
    // A forecast sends no rows, so splitting the frame would only repeat the same request.
    if (is_time_series || df_split_count <= 1) {
        chunk_df_list.push_back(py::reinterpret_borrow<py::object>(df));
    } else {
        py::object iloc = tc::attr(df, "iloc");
        // 10 rows in 3 batches give base 3 and extra 1: the slices 0:4, 4:7 and 7:10. The sizes
        // add up to row_count, so no row is lost or sent twice.
        py::ssize_t base = row_count / df_split_count, extra = row_count % df_split_count, start = 0;
        for (py::ssize_t i = 0; i < df_split_count; ++i) {
            py::ssize_t size = base + (i < extra ? 1 : 0);
            chunk_df_list.push_back(get_item(iloc, py::slice(start, start + size, 1)));
            start += size;
        }
    }

    py::object bytes_io = tc::module("io").attr("BytesIO");
    py::object df_prediction_final = py::none();
    for (const py::object& chunk : chunk_df_list) {
        py::object df_to_send = chunk;
        // Selects only when names or order differ from what is to be sent. It has to come before
        // the renaming, since column_list holds the frame's names and not the model's.
        if (!builtin("list")(tc::attr(chunk, "columns")).equal(column_list)) df_to_send = get_item(chunk, column_list);
        if (!renamed_columns_dict.is_none()) {
            df_to_send = df_to_send.attr("rename")(py::arg("columns") = renamed_columns_dict);
        }
        py::object body = py::none();
        if (!is_time_series) {
            // Row labels are left out of the CSV; the reply is matched to the rows by position
            // alone.
            body = df_to_send.attr("to_csv")(py::arg("index") = false).attr("encode")("utf-8");
            if (!ex.algo.is_none()) body = tc::attr(runner, "_compress_df")(ex.algo, body);
        }
        py::object result_raw = send(ex, body);
        // Reached when send made no try at all; if that holds for every batch, the frame is
        // returned unchanged further down.
        if (result_raw.is_none()) continue;
        py::object df_prediction = pd.attr("read_csv")(bytes_io(result_raw));
        if (!is_time_series) {
            // Checked for each batch because the total alone could hide a fault: one reply a row
            // short and another a row long would cancel out and shift the predictions between
            // them.
            tc::host_assert(py::len(df_prediction) == py::len(chunk),
                            "Data chunk sent for prediction, and prediction result row count must be the same");
        }
        if (!new_column_name.is_none()) {
            py::list cols = builtin("list")(df_prediction.attr("columns"));
            py::dict cols_rename_dict;
            if (!is_time_series) {
                // With NEW_COLUMN_NAME "pred", a reply of two columns becomes pred and pred_score;
                // with three or more, only the first is renamed.
                if (py::len(cols) >= 1) set_item(cols_rename_dict, cols[0], new_column_name);
                if (py::len(cols) == 2) set_item(cols_rename_dict, cols[1], new_column_name + py::str("_score"));
            } else {
                // The forecast's first column takes the name of the frame's date column, so that
                // appending the rows below puts their dates into that column instead of a new one.
                if (py::len(cols) >= 1 && py::len(column_list) >= 1) set_item(cols_rename_dict, cols[0], column_list[0]);
                if (py::len(cols) >= 2) set_item(cols_rename_dict, cols[1], new_column_name);
            }
            df_prediction = df_prediction.attr("rename")(py::arg("columns") = cols_rename_dict);
        }
        if (df_prediction_final.is_none()) {
            df_prediction_final = df_prediction.attr("copy")();
        } else {
            // Each reply is numbered from 0 by read_csv. Renumbering the stacked rows gives unique
            // labels 0 to n-1, which the side-by-side concat below needs to line rows up.
            df_prediction_final = pd.attr("concat")(py::make_tuple(df_prediction_final, df_prediction))
                                      .attr("reset_index")(py::arg("drop") = true);
        }
    }

    if (df_prediction_final.is_none()) {
        tc::log(logger, "warning", "Prediction result is none");
        return py::reinterpret_borrow<py::object>(df);
    }
    tc::log(logger, "debug", py::str("Prediction head: ") + head_text(df_prediction_final));
    int axis = 1;
    if (!is_time_series) {
        tc::host_assert(py::len(df_prediction_final) == static_cast<size_t>(row_count),
                        "Data sent for prediction, and prediction result row count must be the same");
    } else {
        std::string msg = "Time series forecasting prediction only uses date (1) column. " +
                          std::to_string(py::len(column_list)) + " columns were provided.";
        tc::host_assert(py::len(column_list) < 2, msg.c_str());
        py::object date_col = tc::attr(df_prediction_final, "columns")[py::int_(0)];
        py::object dates = get_item(df_prediction_final, date_col)
                               .attr("astype")("str", py::arg("copy") = true, py::arg("errors") = "ignore");
        set_item(df_prediction_final, date_col, dates);
        // One value with a "/" is enough to treat the whole column as periods.
        bool is_period = tc::truthy(dates.attr("str").attr("contains")("/", py::arg("regex") = false).attr("any")());
        if (is_period) {
            // Takes the end of the period: "2024-01-01/2024-01-07" becomes "2024-01-07".
            py::object second = get_item(dates.attr("str").attr("split")("/").attr("str"), py::int_(1));
            set_item(df_prediction_final, date_col, second);
            tc::log(logger, "debug",
                    py::str("Predicted date column has '/'. Prediction might be a period, taking second part. "
                            "Updated prediction\n:") + head_text(df_prediction_final));
        }
        // A date that cannot be parsed stops the step with an error instead of turning into a
        // missing value.
        set_item(df_prediction_final, date_col,
                 pd.attr("to_datetime")(get_item(df_prediction_final, date_col), py::arg("errors") = "raise"));
        axis = 0;
    }
    tc::log(logger, "debug", py::str("Prediction ready to concat: ") + head_text(df_prediction_final));
    // concat along axis 1 matches rows by label, so the frame is renumbered from 0 like the
    // predictions; a filtered or sorted frame would otherwise be paired with the wrong rows. Its
    // former index is not in the result.
    py::object left = tc::attr(df, "reset_index")(py::arg("drop") = true);
    py::object joined = pd.attr("concat")(py::make_tuple(left, df_prediction_final), py::arg("axis") = axis);
    return joined.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

void add_predict_step(tc::ClassBuilder& c) {
    // 1 << 30 is 1,073,741,824 bytes (1 GiB) for each reply. Both attributes are read from the
    // class on each call, so a value set there later takes effect at the next prediction.
    c.attr("PREDICT_API_MAX_REPLY_BYTES", py::int_(1LL << 30));
    c.attr("LOCAL_K8S_HOST_NAME", py::str("kubernetes.docker.internal"));
    c.staticmethod("_step_predict_with_api", {"df", "step"}, predict,
                   "The frame with the predictions of the model endpoint PREDICT_API_URL added on the right "
                   "(or, with MODEL_FORECAST_HORIZON, the forecast rows appended below).");
}

}  // namespace tablecraft
