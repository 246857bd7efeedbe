"""The worksheet record: fields, the load step, the busy flag, frames and the
step and custom-code collections."""
import base64

import pandas as pd
import pytest

from tarvenacore.api_base import EngConf, LocalFileConnConf, S3ConnConf
from tarvenacore.sheetkit import Worksheet
from tarvenacore.steps import Step, StepParam, StepType
from threadrun import held_elsewhere

FIELDS = ["sheetkit_uuid", "sheetkit_name", "activity_log_list", "df", "original_df", "keep_original_df",
          "step_list", "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal",
          "busy_internal_lock", "sampling_settings"]


def load_step(conf=None, **params):
    return Step(StepType.LOAD, step_params={StepParam.CONN_CONF: conf or LocalFileConnConf(file_path="/d/a.csv"),
                                            **params})


def sort_step(col="a"):
    return Step(StepType.SORT, step_params={StepParam.COLUMN_LIST: [col]})


def code_step(code):
    return Step(StepType.RUN_CODE, step_params={StepParam.CODE_BLOCK: base64.b64encode(code.encode()).decode()})


def test_new_worksheet():
    ws, other = Worksheet(), Worksheet()
    assert list(vars(ws)) == FIELDS
    assert ws.sheetkit_uuid != other.sheetkit_uuid and len(ws.sheetkit_uuid) == 36
    assert ws.row_count == 0 and ws.load_step is None and ws.load_step_conn_conf is None
    assert ws.steps_without_load_step is ws.step_list
    assert ws.get_all_steps_dict_list() == [] and ws.get_all_custom_code_to_review() == ""
    assert ws.busy is False and ws.keep_original_df is True


def test_constructor_arguments():
    assert Worksheet("n", False, extra=1).keep_original_df is False
    with pytest.raises(AssertionError, match="^Please only use keyword args$"):
        Worksheet("n", True, 3)
    with pytest.raises(TypeError, match="'sheetkit_name'.*expected str, got int"):
        Worksheet(5, True, 3)  # the type check comes first
    class Name(str):
        pass
    with pytest.raises(TypeError, match="sheetkit_name"):
        Worksheet(Name("x"))


def test_load_step_only_in_first_place():
    ws = Worksheet()
    ws.step_list += [sort_step(), load_step()]
    assert ws.load_step is None and ws.steps_without_load_step is ws.step_list
    ws.step_list.insert(0, load_step())
    assert ws.load_step is ws.step_list[0]
    rest = ws.steps_without_load_step
    assert rest == ws.step_list[1:] and rest is not ws.step_list


def test_load_df_keeps_copy_and_records_step():
    ws = Worksheet()
    ws.step_list.append(sort_step())
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    step = load_step()
    ws.load_df(df, step)
    assert ws.df is df and ws.step_list[-1] is step and ws.load_step is None  # appended behind the others
    assert step.step_params[StepParam.DF_DTYPE_DICT] == {"a": "int64", "b": "object"}
    df.loc[0, "a"] = 99
    assert ws.original_df.loc[0, "a"] == 1


def test_load_df_variants():
    ws = Worksheet(keep_original_df=False)
    before = ws.original_df
    step = load_step(DF_DTYPE_DICT={"kept": "yes"})
    ws.load_df(pd.DataFrame({"a": [1]}), load_step=step)
    assert ws.original_df is before and step.step_params[StepParam.DF_DTYPE_DICT] == {"kept": "yes"}
    ws.load_df(pd.DataFrame({"b": [1]}))
    assert len(ws.step_list) == 1
    with pytest.raises(AssertionError, match="^Dataframe to load = None$"):
        ws.load_df(None)


def test_conn_conf_secure_and_change():
    ws = Worksheet()
    ws.step_list.append(load_step(S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SECRET",
                                             s3_bucket="b")))
    conf = ws.load_step_conn_conf
    assert conf.aws_secret_access_key == "SECRET"
    ws.secure_load_step()
    assert ws.load_step.step_params[StepParam.CONN_CONF].aws_secret_access_key is None
    new_conf, eng = LocalFileConnConf(file_path="/x"), EngConf()
    ws.change_load_step(None, None)
    ws.change_load_step(conn_conf=new_conf)
    ws.change_load_step(eng_conf=eng)
    params = ws.load_step.step_params
    assert params[StepParam.CONN_CONF] is new_conf and params[StepParam.NODE_ENG_CONF] is eng
    # a JSON-read load step holds its connection as a dictionary
    params[StepParam.CONN_CONF] = new_conf.to_dict()
    assert isinstance(ws.load_step_conn_conf, LocalFileConnConf)


def test_no_load_step_changes_nothing():
    ws = Worksheet()
    ws.step_list.append(Step(StepType.LOAD, step_params={StepParam.CONN_CONF_FILE: "/c.json"}))
    ws.secure_load_step()
    assert ws.load_step_conn_conf is None
    empty = Worksheet()
    empty.change_load_step(LocalFileConnConf(), EngConf())
    assert empty.step_list == []


def test_busy_flag_values():
    ws = Worksheet()
    ws.busy = None
    assert ws.busy is False
    ws.busy = "yes"
    assert ws.busy == "yes"
    trimmed = ws.get_trimmed_sheetkit_for_json()
    with pytest.raises(AssertionError):
        trimmed.busy
    with pytest.raises(AssertionError):
        trimmed.busy = True


def test_busy_times_out_while_another_thread_holds_the_lock():
    ws = Worksheet()
    with held_elsewhere(ws.busy_internal_lock):
        with pytest.raises(TimeoutError) as info:
            ws.busy = True
        assert info.value.args == ()
        assert ws.busy_internal is False
    assert ws.busy is False and not ws.busy_internal_lock.locked()


def test_row_count_and_delete():
    ws = Worksheet.create_from_dict({})
    with pytest.raises(AssertionError):
        ws.row_count
    ws.step_list.append(sort_step())
    ws.delete()
    ws.delete()
    assert ws.row_count == 0 and ws.original_df.empty and len(ws.step_list) == 1


def test_steps_dict_list_shares_values():
    ws = Worksheet()
    ws.step_list.append(sort_step())
    ws.export_data_step = Step(StepType.SAVE, step_params={StepParam.CONN_CONF: LocalFileConnConf()})
    ws.build_model_step = Step(StepType.NODE_MODEL_BUILD, step_params={StepParam.MODEL_CONF: {}})
    out = ws.get_all_steps_dict_list()
    assert [d["step_type"] for d in out] == ["SORT", "SAVE", "NODE_MODEL_BUILD"]
    assert out[0] is vars(ws.step_list[0])
    assert out[1] is not vars(ws.export_data_step)
    assert out[1]["step_params"] is ws.export_data_step.step_params


def test_custom_code_to_review():
    ws = Worksheet()
    ws.step_list += [code_step("a = 1"), sort_step(), code_step("a = 1"), code_step("a = 1\n"), code_step("é")]
    assert ws.get_all_custom_code_to_review() == "a = 1\n\na = 1\n\n\né\n\n"
    ws.step_list.append(Step(StepType.RUN_CODE, step_params={StepParam.CODE_BLOCK: base64.b64encode(b"\xff").decode()}))
    with pytest.raises(UnicodeDecodeError):
        ws.get_all_custom_code_to_review()
    ws.step_list[-1].step_params.clear()
    with pytest.raises(KeyError):
        ws.get_all_custom_code_to_review()
