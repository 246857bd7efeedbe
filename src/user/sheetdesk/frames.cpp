// Putting a frame into the worksheet (a load, or a newer sample with its
// metadata) under the busy flag, and the row totals of the metadata.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

void load_df(py::handle self, py::handle df, py::handle load_step) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    BusyScope busy(sheetkit);
    sheetkit.attr("load_df")(df, load_step);
    busy.release();
}

void update_df(py::handle self, py::handle df, py::handle df_meta) {
    tc::host_assert(!df.is_none(), "Dataframe to update = None");
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    BusyScope busy(sheetkit);
    sheetkit.attr("df") = df;
    if (!df_meta.is_none()) {
        self.attr("df_meta") = df_meta;
        self.attr("update_df_meta")();
    }
    busy.release();
}

}  // namespace

void add_frames(tc::ClassBuilder& c) {
    // None reaches the worksheet's own check
    c.method("load_df", {{"df", tc::Type::instance_of("pandas", "DataFrame").or_none()}, tc::opt("load_step", tc::Type::cls("tarvenacore.steps", "Step"))}, load_df,
             "Loads the frame into the worksheet (recording `load_step` when given) while it is marked busy.");
    c.method("update_df", {"df", tc::opt("df_meta", tc::Dict)}, update_df,
             "Replaces the sample frame while the worksheet is marked busy; metadata, when given, replaces the "
             "stored one and its row totals go into the sampling settings.");
    c.method("update_df_meta", {}, [](py::handle self) { self.attr("_update_df_meta_total_rows")(); },
             "Copies the row totals of the stored metadata into the sampling settings.");
}

}  // namespace sheetdesk
