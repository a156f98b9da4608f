"""Fuzz harness for the Python surface of quorin_core_native (atheris).

From each input it builds a call of the constructor or of normalize with
arbitrary arguments: dictionaries and their subclasses and look-alikes, str
subclasses, huge and tiny thresholds, objects with their own __index__, lone
surrogates and NULs, keywords right, wrong and doubled, and receivers that
are not normalizers. A call may succeed or raise one of the documented
exceptions, with a message of the documented shape; anything else, and any
crash or sanitizer report, is a finding. When the arguments are plain and
keys have distinct first characters, the result must equal the oracle's.

    python fuzz/python_fuzz.py [libFuzzer options] [corpus dirs]
    python fuzz/python_fuzz.py --replay corpus dirs

Run it against the sanitized module (see scripts/fuzz.sh) to catch memory
faults as well.
"""

import collections
import os
import re
import sys
import types
import warnings

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reliability"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

with atheris.instrument_imports():
    import oracle
    from cases import BadIndex, Index, IndexFails, Key, OverridingDict, UnequalKey, UnprintableKey

from quorin_core_native import PyNormalizer  # noqa: E402

PARAMETERS = ("char_map", "labialized_map", "gemination_threshold", "text")
ALPHABET = "ab k\t\x00\u00a0\u00e9\u0301\u3000\U0001f600\ud800\udfff"

TYPE_ERROR_MESSAGE = re.compile(
    r"PyNormalizer\.(__new__|normalize)\(\) (takes|got|missing) "
    r"|argument '(char_map|labialized_map|gemination_threshold|text)': "
    r"|'.*' object cannot be converted to 'PyNormalizer'$"
    # The interpreter's method descriptor checks the receiver first.
    r"|descriptor 'normalize' for 'builtins\.PyNormalizer' objects doesn't "
    r"apply to a '.*' object$",
    re.DOTALL,
)
DOCUMENTED = (TypeError, UnicodeEncodeError, OverflowError, IndexFails)


class Builder:
    """Turns fuzz bytes into Python values; records whether the values used
    so far are plain enough for the oracle to predict the result."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.plain = True

    def pick(self, count):
        return self.fdp.ConsumeIntInRange(0, count - 1)

    def text(self, longest=8):
        length = self.pick(longest + 1)
        return "".join(ALPHABET[self.pick(len(ALPHABET))] for _ in range(length))

    def string(self):
        kind = self.pick(6)
        if kind == 0:
            self.plain = False
            return Key(self.text())
        if kind == 1:
            self.plain = False
            return self.fdp.ConsumeUnicode(16)
        return self.text()

    def integer(self):
        kind = self.pick(8)
        if kind == 0:
            return self.fdp.ConsumeInt(9) - (1 << 63)  # around +-2**64
        if kind == 1:
            return 2**64 - 1 + self.pick(3) - 1
        if kind == 2:
            return -self.pick(3)
        if kind == 3:
            return self.pick(2) == 1  # a bool
        if kind == 4:
            return self.fdp.ConsumeInt(32)  # far beyond 64 bits
        return self.pick(5)

    def threshold(self):
        kind = self.pick(7)
        if kind == 0:
            return None
        if kind == 1:
            self.plain = False
            return Index(self.integer() if self.pick(4) else 2.5)
        if kind == 2:
            self.plain = False
            return BadIndex()
        if kind == 3:
            self.plain = False
            return self.value(depth=1)
        return self.integer()

    def table(self, depth):
        entries = {}
        for _ in range(self.pick(5)):
            key = self.string() if self.pick(8) else self.value(depth + 1)
            value = self.string() if self.pick(8) else self.value(depth + 1)
            try:
                entries[key] = value
            except TypeError:  # an unhashable key
                self.plain = False
        kind = self.pick(6)
        if kind == 0:
            return collections.OrderedDict(entries)
        if kind == 1:
            self.plain = False
            return OverridingDict(entries)
        if kind == 2:
            self.plain = False
            return types.MappingProxyType(entries)
        return entries

    def value(self, depth=0):
        kind = self.pick(10)
        if kind < 3 and depth < 2:
            return self.table(depth)
        self.plain = False
        if kind < 5:
            return self.string()
        if kind == 5:
            return self.integer()
        if kind == 6:
            return [None, 2.0, b"a", object(), (), PyNormalizer][self.pick(6)]
        if kind == 7:
            return PyNormalizer({}, {})
        return self.threshold()

    def keyword(self):
        kind = self.pick(8)
        if kind < 5:
            return PARAMETERS[self.pick(len(PARAMETERS))]
        self.plain = False
        if kind == 5:
            return UnequalKey(PARAMETERS[self.pick(len(PARAMETERS))])
        if kind == 6:
            return UnprintableKey(self.text(3))
        return self.text(3)

    def arguments(self, make_value):
        positional = [make_value(i) for i in range(self.pick(5))]
        keywords = {}
        for _ in range(self.pick(3)):
            keywords[self.keyword()] = make_value(None)
        return positional, keywords


def check_error(error):
    if not isinstance(error, DOCUMENTED):
        raise error
    if type(error) is TypeError and not TYPE_ERROR_MESSAGE.match(str(error)):
        raise AssertionError(f"undocumented TypeError message: {error}")


def distinct_first_characters(table):
    firsts = [key[0] for key in table if key]
    return len(firsts) == len(set(firsts))


def construct(b):
    def argument(index):
        if index == 2:
            return b.threshold()
        if index is not None and index < 2 and b.pick(6):
            return b.table(0)
        return b.value()

    positional, keywords = b.arguments(argument)
    try:
        normalizer = PyNormalizer(*positional, **keywords)
    except BaseException as error:  # noqa: B036 - check_error re-raises
        check_error(error)
        return
    assert type(normalizer) is PyNormalizer
    text = b.text(64)
    try:
        got = normalizer.normalize(text)
    except UnicodeEncodeError:
        assert any(0xD800 <= ord(c) <= 0xDFFF for c in text)
        return
    if not b.plain:
        return
    bound = dict(
        zip(("char_map", "labialized_map", "gemination_threshold"), positional), **keywords
    )
    tables = (bound["char_map"], bound["labialized_map"])
    if all(distinct_first_characters(t) for t in tables):
        want = oracle.normalize(*tables, bound.get("gemination_threshold"), text)
        assert got == want, (bound, text, got, want)


def normalize(b):
    receiver = PyNormalizer({"a": "b"}, {"k": "kw", "h": ""}, 1) if b.pick(4) else b.value()
    positional, keywords = b.arguments(lambda index: b.text(64) if b.pick(4) else b.value())
    try:
        result = PyNormalizer.normalize(receiver, *positional, **keywords)
    except BaseException as error:  # noqa: B036 - check_error re-raises
        check_error(error)
        return
    assert type(result) is str


def test_one_input(data):
    b = Builder(data)
    (construct if b.pick(2) else normalize)(b)


def replay(paths):
    """Runs every input file under the given directories once, without
    libFuzzer: for the sanitized module, whose runtime would otherwise
    provide the coverage hooks in libFuzzer's place."""
    runs = 0
    for path in paths:
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), "rb") as unit:
                test_one_input(unit.read())
            runs += 1
    print(f"replayed {runs} inputs")


def main():
    # Showing an unprintable keyword reports its str() failure as
    # unraisable, which is expected here.
    sys.unraisablehook = lambda unraisable: None
    # An __index__ returning a bool is deprecated, and fine to try here.
    warnings.simplefilter("ignore", DeprecationWarning)
    if sys.argv[1:2] == ["--replay"]:
        replay(sys.argv[2:])
        return
    # Coverage feedback comes from the harness's own branches (which kinds
    # of argument were built, which errors came back) and the oracle's.
    for function in (
        Builder.pick,
        Builder.text,
        Builder.string,
        Builder.integer,
        Builder.threshold,
        Builder.table,
        Builder.value,
        Builder.keyword,
        Builder.arguments,
        check_error,
        construct,
        normalize,
    ):
        atheris.instrument_func(function)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
