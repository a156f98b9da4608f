"""Normalizer.pump: UTF-8 from one descriptor into another, held against
normalize_bytes and the stream's errors, with the failures of either side,
pipes (blocking or not), and runs stopped or abandoned while blocked."""

from __future__ import annotations

import errno
import os
import threading
import time

import pytest

from quorin_core import Normalizer

NORMALIZER = Normalizer({"ሐ": "ሀ", "é": "e"}, {"ኰ": "ኩዋ"}, 2)
# Runs that go on across every cut, characters of 1 to 4 bytes, lines.
TEXT = ("ሐሐሐሎ ሏ ኰኰ\ncafé éé zzz 😀😀😀\n" * 40 + "ሀሀሀ").encode()


def finished(pump, *arguments):
    """pump.run(*arguments), failing (not hanging) if it never returns."""
    outcome = []

    def run():
        try:
            outcome.append(pump.run(*arguments))
        except BaseException as error:
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(60)
    if thread.is_alive():
        pump.stop()
        pytest.fail("the run never ended")
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


def run_pump(data, head=b"", piece_size=7, threads=1, errors="strict", count_lines=True):
    """What the pump writes of `data` read from a pipe after `head`, and
    what its run returns."""
    source, feeder = os.pipe()
    drain, target = os.pipe()
    written = []

    def feed():
        with os.fdopen(feeder, "wb") as pipe:
            pipe.write(data)

    def read():
        with os.fdopen(drain, "rb") as pipe:
            written.append(pipe.read())

    helpers = [threading.Thread(target=feed), threading.Thread(target=read)]
    for helper in helpers:
        helper.start()
    try:
        pump = NORMALIZER.pump(errors, threads)
        result = finished(pump, source, target, head, piece_size, count_lines)
    finally:
        os.close(source)
        os.close(target)
        for helper in helpers:
            helper.join(30)
    return written[0], result


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("piece_size", [1, 2, 7, 4096])
@pytest.mark.parametrize("cut", [0, 1, 5, 31])
def test_the_pump_writes_what_normalize_bytes_gives(threads, piece_size, cut):
    # Pieces and the head end anywhere: inside characters and runs.
    written, result = run_pump(TEXT[cut:], TEXT[:cut], piece_size, threads)
    assert written == NORMALIZER.normalize_bytes(TEXT)
    assert result == (len(TEXT), len(written), TEXT.count(b"\n"), False)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", (0, 0, 0, True)),
        (b"\n", (1, 1, 1, True)),
        ("ሐሐሐሐ\n".encode(), (13, 7, 1, True)),
        (b"a\xffb \xe1\x88", None),
    ],
    ids=["empty", "line feed", "ends a line", "ill-formed"],
)
def test_what_a_run_returns_and_errors_replace(data, expected):
    written, result = run_pump(data, errors="replace", piece_size=3)
    assert written == NORMALIZER.normalize_bytes(data, errors="replace")
    if expected is not None:
        assert result == expected


def test_line_feeds_are_counted_only_when_asked():
    _, result = run_pump(TEXT, count_lines=False)
    assert result[2] == 0


@pytest.mark.parametrize(
    "data, head",
    [
        (b"ok \xff", b""),  # in the first piece read
        (b"", b"ab\xc3("),  # in the head
        (("ሀ" * 20).encode() + b"\xe1\x88 x", b""),  # a later piece
        (("ሀ" * 20).encode() + b"\xe1\x88", b""),  # cut short at the end
        (b"x", "ሀ".encode()[:2]),  # a character the head left open
    ],
)
def test_ill_formed_utf8_is_the_streams_error_at_the_same_place(data, head):
    whole = head + data
    with pytest.raises(UnicodeDecodeError) as expected:
        whole.decode()
    source, feeder = os.pipe()
    target = os.open(os.devnull, os.O_WRONLY)
    os.write(feeder, data)
    os.close(feeder)
    pump = NORMALIZER.pump()
    try:
        with pytest.raises(UnicodeDecodeError) as raised:
            finished(pump, source, target, head, 5)
    finally:
        os.close(source)
        os.close(target)
    error = raised.value
    assert pump.offset + error.start == expected.value.start
    assert error.reason == expected.value.reason
    with pytest.raises(ValueError, match="^the pump is finished$"):
        pump.run(source, target)


def test_a_failure_names_the_descriptor_that_failed(tmp_path):
    path = tmp_path / "in"
    path.write_bytes(TEXT)
    readable = os.open(path, os.O_RDONLY)
    write_only = os.open(path, os.O_WRONLY)
    full = os.open("/dev/full", os.O_WRONLY)
    drain, gone = os.pipe()
    os.close(drain)
    try:
        with pytest.raises(OSError) as reading:
            finished(NORMALIZER.pump(), write_only, full)
        assert (reading.value.errno, reading.value.filename) == (errno.EBADF, write_only)
        with pytest.raises(OSError) as writing:
            finished(NORMALIZER.pump(), readable, full)
        assert (writing.value.errno, writing.value.filename) == (errno.ENOSPC, full)
        assert writing.value.strerror == os.strerror(errno.ENOSPC)
        os.lseek(readable, 0, os.SEEK_SET)
        with pytest.raises(BrokenPipeError) as broken:
            finished(NORMALIZER.pump(), readable, gone)
        assert broken.value.filename == gone
    finally:
        for descriptor in (readable, write_only, full, gone):
            os.close(descriptor)


@pytest.mark.parametrize("descriptor", [-1, 2**31, 2**64])
def test_a_descriptor_out_of_range_is_a_value_error(descriptor):
    with pytest.raises(ValueError, match="^a file descriptor must be from 0 to 2147483647$"):
        NORMALIZER.pump().run(descriptor, 1)
    with pytest.raises(ValueError, match="^a file descriptor must be from 0 to 2147483647$"):
        NORMALIZER.pump().run(0, descriptor)


def test_non_blocking_pipes_are_waited_on():
    source, feeder = os.pipe()
    drain, target = os.pipe()
    os.set_blocking(source, False)
    os.set_blocking(target, False)
    data = TEXT * 200  # more than a pipe holds
    written = []

    def feed():
        for start in range(0, len(data), 5000):
            os.write(feeder, data[start : start + 5000])
            time.sleep(0.001)
        os.close(feeder)

    def read():
        with os.fdopen(drain, "rb") as pipe:
            time.sleep(0.1)  # the pump meets a full pipe
            written.append(pipe.read())

    helpers = [threading.Thread(target=feed), threading.Thread(target=read)]
    for helper in helpers:
        helper.start()
    try:
        finished(NORMALIZER.pump(threads=2), source, target, b"", 1 << 16)
    finally:
        os.close(source)
        os.close(target)
        for helper in helpers:
            helper.join(30)
    assert written[0] == NORMALIZER.normalize_bytes(data)


def run_in_thread(pump, *arguments):
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(pump.run(*arguments)), daemon=True)
    thread.start()
    return thread, outcome


def test_stop_ends_a_run_blocked_on_its_source():
    source, feeder = os.pipe()
    target = os.open(os.devnull, os.O_WRONLY)
    pump = NORMALIZER.pump()
    try:
        os.write(feeder, b"no end ")
        thread, outcome = run_in_thread(pump, source, target)
        deadline = time.monotonic() + 30
        while pump.consumed < 7 and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(RuntimeError, match="^the pump is in use by another thread$"):
            pump.run(source, target)
        pump.stop()
        thread.join(30)
        assert outcome == [None]
        assert not pump.working
    finally:
        for descriptor in (source, feeder, target):
            os.close(descriptor)


def test_a_writer_blocked_on_a_full_pipe_is_left_working():
    # Stopped while its writer is blocked on a pipe nobody reads: the run
    # returns after its grace, and its target is still in use until the
    # writer can go on.
    source = os.open(os.devnull, os.O_RDONLY)
    drain, target = os.pipe()
    pump = NORMALIZER.pump()
    data = b"ab " * 350_000  # kept as it is: more than the pipe holds
    try:
        thread, outcome = run_in_thread(pump, source, target, data, 1 << 20)
        time.sleep(0.2)  # the writer fills the pipe and blocks
        pump.stop()
        thread.join(30)
        assert outcome == [None]
        assert pump.working
        os.set_blocking(drain, False)
        deadline = time.monotonic() + 30
        while pump.working and time.monotonic() < deadline:
            try:
                os.read(drain, 1 << 16)
            except BlockingIOError:
                time.sleep(0.01)
        assert not pump.working
    finally:
        for descriptor in (source, drain, target):
            os.close(descriptor)
