"""The one entry to a step's description: how it is called and what it gives."""
import pytest

from tarvenacore.steps import Step, StepParam, StepType


def sort_step():
    return Step(StepType.SORT, step_params={StepParam.COLUMN_LIST: ["a"]})


def test_called_with_the_step_alone(capsys):
    step = sort_step()
    assert step.get_friendly_name() == Step.get_friendly_name(self=step) == Step.get_friendly_name(step)
    assert isinstance(step.get_friendly_name(), str)
    broken = Step()
    broken.step_type, broken.step_params = StepType.RENAME_COLUMN, None
    assert broken.get_friendly_name() == "RENAME_COLUMN"
    assert capsys.readouterr().out.startswith("Could not get friendly name: ")


@pytest.mark.parametrize("call, message", [
    (lambda s: s.get_friendly_name(1), r"^Step\.get_friendly_name\(\) takes 1 positional argument but 2 were given$"),
    (lambda s: s.get_friendly_name(x=1), r"^Step\.get_friendly_name\(\) got an unexpected keyword argument 'x'$"),
    (lambda s: Step.get_friendly_name(s, self=s), r"^Step\.get_friendly_name\(\) got multiple values for argument 'self'$"),
])
def test_further_arguments_are_refused(capsys, call, message):
    with pytest.raises(TypeError, match=message):
        call(sort_step())
    assert capsys.readouterr().out == ""
