"""A deliberately plain model of PyNormalizer.normalize, for differential tests.

Substitution maps each character once through char_map (no chaining), looks
the result up in labialized_map (an empty replacement removes it), then every
run of one repeated non-white-space character is cut to the threshold.
Tables are reduced to the first character of each key (and of each char_map
value), so callers must give keys distinct first characters for the result to
be deterministic.
"""

import itertools

# Exactly the 25 code points with the Unicode White_Space property.
WHITE_SPACE = frozenset(
    chr(c)
    for c in itertools.chain(
        range(0x09, 0x0E),
        [0x20, 0x85, 0xA0, 0x1680],
        range(0x2000, 0x200B),
        [0x2028, 0x2029, 0x202F, 0x205F, 0x3000],
    )
)
assert len(WHITE_SPACE) == 25


def normalize(char_map, labialized_map, threshold, text):
    chars = {key[0]: value[0] for key, value in char_map.items() if key and value}
    expansions = {key[0]: value for key, value in labialized_map.items() if key}
    substituted = []
    for character in text:
        mapped = chars.get(character, character)
        substituted.append(expansions.get(mapped, mapped))
    intermediate = "".join(substituted)
    if not threshold:
        return intermediate
    limited = []
    for character, run in itertools.groupby(intermediate):
        length = len(list(run))
        if character not in WHITE_SPACE:
            length = min(length, threshold)
        limited.append(character * length)
    return "".join(limited)
