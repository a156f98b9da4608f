"""Builds the benchmark corpora, deterministically, from a fixed seed.

English prose is assembled from a fixed vocabulary; Ethiopic-script text from
the word list of Debian's aspell-am dictionary (installed by scripts/setup.sh),
so no text is typed in by hand and nothing is downloaded.
"""

from __future__ import annotations

import random
import subprocess
from functools import lru_cache

SEED = 20261214

_ENGLISH_WORDS = """
the of and to in is was that for it with as his on be at by had are but from
or have an they which one you were her all she there would their we him been
has when who will more no if out so said what up its about into than them can
only other new some could time these two may then do first any my now such
like our over man me even most made after also did many before must through
back years where much your way well down should because each just those people
how too little state good very make world still own see men work long get here
between both life being under never day same another know while last might us
great old year off come since against go came right used take three himself
few house use during without again place around however home small found thought
went say part once general high upon school every does got united left number
course war until always away something fact though water less public put think
almost hand enough far took head yet government system better set told nothing
night end why called didn find going look asked later knew point next program
city business give group toward young days let room president side social given
present several order national second possible rather per face among form often
early white case become large big need four within felt along children saw best
church ever least power development light thing seemed family interest want
members mind country area others done turn although open god service problem
certain kind different thus began door help sense whole matter perhaps itself
york times law human line above name example action company hands local show
whether five history gave today either act feet across taken past quite anything
seen having death week experience body word half really field am car words
already themselves information tell together college shall money period held
keep sure free seems real behind cannot miss political air question making office
brought whose special major heard problems federal became study ago moment
available known result street economic boy position reason change south board
individual job society areas west close turned love community true court force
full seem am policy
""".split()


def english_prose(size: int, seed: int = SEED) -> str:
    """Sentences of common words, capitalised and punctuated, `size` characters."""
    rng = random.Random(seed)
    parts: list[str] = []
    length = 0
    while length < size:
        words = [rng.choice(_ENGLISH_WORDS) for _ in range(rng.randint(6, 18))]
        sentence = " ".join(words).capitalize() + rng.choice(".....?!") + " "
        if rng.random() < 0.1:
            sentence += "\n\n"
        parts.append(sentence)
        length += len(sentence)
    return "".join(parts)[:size]


@lru_cache(maxsize=None)
def amharic_words() -> tuple[str, ...]:
    out = subprocess.run(
        ["aspell", "-d", "am", "dump", "master"],
        check=True,
        capture_output=True,
        text=True,
        encoding="utf-8",
    ).stdout
    words = tuple(w for w in out.split() if w)
    if len(words) < 1000:
        raise RuntimeError("the aspell-am word list looks empty; is aspell-am installed?")
    return words


def amharic_text(size: int, seed: int = SEED) -> str:
    """Ethiopic-script sentences of dictionary words, about `size` UTF-8 bytes.

    Every so often a letter is doubled or tripled, as in hand-typed text, so
    that the repeat limit has work to do.
    """
    rng = random.Random(seed)
    words = amharic_words()
    parts: list[str] = []
    length = 0
    while length < size:
        sentence_words = []
        for _ in range(rng.randint(4, 12)):
            word = rng.choice(words)
            if rng.random() < 0.05:
                i = rng.randrange(len(word))
                word = word[: i + 1] + word[i] * rng.randint(1, 3) + word[i + 1 :]
            sentence_words.append(word)
        sentence = " ".join(sentence_words) + "\u1362 "
        parts.append(sentence)
        length += len(sentence.encode("utf-8"))
    text = "".join(parts)
    while len(text.encode("utf-8")) > size:
        text = text[:-1]
    return text


def sentences(text: str, width: int = 40) -> list[str]:
    """Consecutive slices of `text`, `width` characters each."""
    return [text[i : i + width] for i in range(0, len(text) - width + 1, width)]


def _respelled(word: str, rng: random.Random) -> str:
    # As in amharic_text: now and then a letter doubled or tripled.
    if rng.random() < 0.05:
        i = rng.randrange(len(word))
        word = word[: i + 1] + word[i] * rng.randint(1, 3) + word[i + 1 :]
    return word


SHORT_KINDS = ("words", "line")


def amharic_strings(rows: int, kind: str, empty_share: float = 0.0, seed: int = SEED) -> list[str]:
    """A column of `rows` short Ethiopic-script strings, measured in characters.

    kind "words": one to three dictionary words, space-separated (what a
    column of names or titles holds); kind "line": exactly 40 characters of
    running text, taken from a random place in a stretch of sentences of
    about 2.3 million characters (so cut anywhere, mid-word included). Exactly
    round(rows * empty_share) of them, at random places, are empty.
    """
    if kind not in SHORT_KINDS:
        raise ValueError(f"kind must be one of {SHORT_KINDS}, not {kind!r}")
    rng = random.Random(seed)
    if kind == "words":
        words = amharic_words()
        column = [
            " ".join(_respelled(rng.choice(words), rng) for _ in range(rng.randint(1, 3)))
            for _ in range(rows)
        ]
    else:
        width = 40
        # amharic_text counts bytes; its syllables take three each.
        text = amharic_text(6_000_000, seed)
        starts = [rng.randrange(len(text) - width) for _ in range(rows)]
        column = [text[start : start + width] for start in starts]
    for i in rng.sample(range(rows), round(rows * empty_share)):
        column[i] = ""
    return column


def repeated_to_size(piece: bytes, size: int) -> bytes:
    """`piece` (UTF-8) repeated and cut to exactly `size` bytes: at the last
    whole character, then spaces up to the size asked for."""
    data = (piece * (size // len(piece) + 1))[:size]
    end = size
    while end and (data[end - 1] & 0xC0) == 0x80:
        end -= 1
    if end and data[end - 1] >= 0xC0:
        end -= 1
    return data[:end] + b" " * (size - end)


def amharic_bytes(size: int, seed: int = SEED) -> bytes:
    """Exactly `size` bytes of Ethiopic-script UTF-8 text, as amharic_text
    writes it; above 8 MB, 8 MB of it repeated (far larger than any cache),
    since the dictionary draws are the slow part."""
    return repeated_to_size(amharic_text(min(size, 8_000_000), seed).encode("utf-8"), size)
