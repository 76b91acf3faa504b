"""velotrax runs in the main interpreter only. Its workers enter the interpreter through the
process-wide thread-state calls, which know the main interpreter alone, so an import anywhere
else is refused, and a subinterpreter that tried leaves the main interpreter's endpoints as they
were."""

from child import NO_LEAK_CHECK, in_child

REFUSAL = "velotrax can only be imported in the main interpreter"


def test_subinterpreters_refuse_the_import_and_leave_the_main_one_working():
    # A refused import leaves what pybind11 and CPython set up for the subinterpreter, which
    # neither frees; LeakSanitizer would count it.
    got = in_child("import_in_subinterpreters", env=NO_LEAK_CHECK)
    assert got["legacy"] == "ImportError: " + REFUSAL, got
    # An isolated interpreter is refused by CPython itself, before the module's own check.
    assert got["isolated"].startswith("ImportError: "), got
    assert "does not support loading in subinterpreters" in got["isolated"], got
    assert (got["reply"], got["client"]) == ("main:after", ["main:client"]), got


def test_endpoints_let_go_of_callbacks_safely_after_a_subinterpreter_existed():
    # Once a subinterpreter has existed, CPython answers "held" to PyGILState_Check on every
    # thread. Each endpoint here ends on its worker, which then lets go of the callbacks without
    # the interpreter lock.
    got = in_child("ends_after_a_subinterpreter", env=NO_LEAK_CHECK)
    assert got == {"reply": "bye", "heard": True}
