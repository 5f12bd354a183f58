#!/usr/bin/python3
"""Writes keyboard/src/core/canonical_names_table.inc, the data behind canonical_names.cpp.

Run with Debian's own interpreter (it needs python3-fonttools for the glyph
list and x11proto-dev for keysymdef.h):

    /usr/bin/python3 tools/gen_canonical_names.py

The output is committed; this script only has to run again when the rows
change. It checks every row whose character is fixed below and stops with an
error when the sources disagree with it.
"""

import os
import re
import sys
import unicodedata

from fontTools import agl

KEYSYMDEF = "/usr/include/X11/keysymdef.h"
HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, os.pardir, "keyboard", "src", "core", "canonical_names_table.inc")

# ---------------------------------------------------------------------------
# Key-name aliases, in table order.
ALIASES = [
    ("escape", "esc"),
    ("return", "enter"),
    ("del", "delete"),
    ("control", "ctrl"),
    ("left arrow", "left"),
    ("up arrow", "up"),
    ("down arrow", "down"),
    ("right arrow", "right"),
    (" ", "space"),
    ("\x1b", "esc"),
    ("\x08", "backspace"),
    ("\n", "enter"),
    ("\t", "tab"),
    ("\r", "enter"),
    ("scrlk", "scroll lock"),
    ("prtscn", "print screen"),
    ("prnt scrn", "print screen"),
    ("snapshot", "print screen"),
    ("ins", "insert"),
    ("pause break", "pause"),
    ("ctrll lock", "caps lock"),
    ("capslock", "caps lock"),
    ("number lock", "num lock"),
    ("numlock", "num lock"),
    ("space bar", "space"),
    ("spacebar", "space"),
    ("linefeed", "enter"),
    ("win", "windows"),
    ("command", "windows"),
    ("cmd", "windows"),
    ("option", "alt"),
    ("app", "menu"),
    ("apps", "menu"),
    ("application", "menu"),
    ("applications", "menu"),
    ("pagedown", "page down"),
    ("pageup", "page up"),
    ("pgdown", "page down"),
    ("pgup", "page up"),
    ("play/pause", "play/pause media"),
    ("num multiply", "*"),
    ("num divide", "/"),
    ("num add", "+"),
    ("num plus", "+"),
    ("num minus", "-"),
    ("num sub", "-"),
    ("num enter", "enter"),
] + [("num %d" % d, "%d" % d) for d in range(10)] + [
    ("left win", "left windows"),
    ("right win", "right windows"),
    ("left control", "left ctrl"),
    ("right control", "right ctrl"),
    ("left menu", "left alt"),
    ("altgr", "alt gr"),
]

# Platform additions, written over the shared rows (an existing row gets the
# new value, a new name is added).
DARWIN_ROWS = [
    ("command", "command"),
    ("windows", "command"),
    ("cmd", "command"),
    ("win", "command"),
    ("backspace", "delete"),
    ("alt gr", "alt"),
]
LINUX_ROWS = [
    ("select", "end"),
    ("find", "home"),
    ("next", "page down"),
    ("prior", "page up"),
]

# ---------------------------------------------------------------------------
# Glyph and keysym names, in table order (alphabetical ignoring case), grouped
# by initial letter with the size of each group. A pair (first, last) stands
# for the afii names from first to last, with the same number of digits.
GLYPH_NAMES = [
    ("A", 339, [
        "Aacute", "aacute", "Aacutesmall", "abovedot", "Abreve", "abreve", "Abreveacute", "abreveacute",
        "Abrevebelowdot", "abrevebelowdot", "Abrevegrave", "abrevegrave", "Abrevehook", "abrevehook",
        "Abrevetilde", "abrevetilde", "Acircumflex", "acircumflex", "Acircumflexacute", "acircumflexacute",
        "Acircumflexbelowdot", "acircumflexbelowdot", "Acircumflexgrave", "acircumflexgrave", "Acircumflexhook",
        "acircumflexhook", "Acircumflexsmall", "Acircumflextilde", "acircumflextilde", "acute", "Acute",
        "acutecomb", "Acutesmall", "add", "Adiaeresis", "adiaeresis", "Adieresis", "adieresis",
        "Adieresissmall", "ae", "AE", "AEacute", "aeacute", "AEsmall", "afii00208", ("afii10017", "afii10110"),
        ("afii10145", "afii10148"), ("afii10192", "afii10196"), "afii10831", "afii10832", "afii10846",
        ("afii299", "afii301"), "afii57381", "afii57388", ("afii57392", "afii57401"), "afii57403", "afii57407",
        ("afii57409", "afii57434"), ("afii57440", "afii57446"), ("afii57448", "afii57458"), "afii57470",
        ("afii57505", "afii57509"), ("afii57511", "afii57514"), "afii57519", "afii57534", "afii57636",
        "afii57645", "afii57658", ("afii57664", "afii57690"), "afii57694", "afii57695", "afii57700",
        "afii57705", ("afii57716", "afii57718"), "afii57723", ("afii57793", "afii57804"), "afii57806",
        "afii57807", "afii57839", "afii57841", "afii57842", "afii57929", "afii61248", "afii61289", "afii61352",
        ("afii61573", "afii61575"), "afii61664", "afii63167", "afii64937", "Agrave", "agrave", "Agravesmall",
        "agudo", "aleph", "Alpha", "alpha", "Alphatonos", "alphatonos", "Amacron", "amacron", "ampersand",
        "ampersandsmall", "angle", "angleleft", "angleright", "anoteleia", "Aogonek", "aogonek", "apostrophe",
        "approxequal", "Aring", "aring", "Aringacute", "aringacute", "Aringsmall", "arrowboth", "arrowdblboth",
        "arrowdbldown", "arrowdblleft", "arrowdblright", "arrowdblup", "arrowdown", "arrowhorizex", "arrowleft",
        "arrowright", "arrowup", "arrowupdn", "arrowupdnbse", "arrowvertex", "asciicircum", "asciitilde",
        "Asmall", "asterisk", "asteriskmath", "asuperior", "at", "Atilde", "atilde", "Atildesmall",
    ]),
    ("B", 28, [
        "backslash", "bar", "Beta", "beta", "block", "braceex", "braceleft", "braceleftbt", "braceleftmid",
        "bracelefttp", "braceright", "bracerightbt", "bracerightmid", "bracerighttp", "bracketleft",
        "bracketleftbt", "bracketleftex", "bracketlefttp", "bracketright", "bracketrightbt", "bracketrightex",
        "bracketrighttp", "breve", "Brevesmall", "brokenbar", "Bsmall", "bsuperior", "bullet",
    ]),
    ("C", 47, [
        "Cacute", "cacute", "caron", "Caron", "Caronsmall", "carriagereturn", "Ccaron", "ccaron", "Ccedilla",
        "ccedilla", "Ccedillasmall", "Ccircumflex", "ccircumflex", "Cdotaccent", "cdotaccent", "cedilla",
        "Cedillasmall", "cent", "centinferior", "centoldstyle", "centsuperior", "Chi", "chi", "circle",
        "circlemultiply", "circleplus", "circumflex", "Circumflexsmall", "club", "colon", "colonmonetary",
        "ColonSign", "comma", "commaaccent", "commainferior", "commasuperior", "congruent", "copyright",
        "copyrightsans", "copyrightserif", "CruzeiroSign", "Csmall", "currency", "cyrBreve", "cyrbreve",
        "cyrFlex", "cyrflex",
    ]),
    ("D", 42, [
        "dagger", "daggerdbl", "dblGrave", "dblgrave", "Dcaron", "dcaron", "Dcroat", "dcroat", "degree",
        "Delta", "delta", "diaeresis", "diamond", "dieresis", "Dieresis", "DieresisAcute", "dieresisacute",
        "DieresisGrave", "dieresisgrave", "Dieresissmall", "dieresistonos", "divide", "division", "dkshade",
        "dnblock", "dollar", "dollarinferior", "dollaroldstyle", "dollarsuperior", "dong", "DongSign", "dot",
        "dotaccent", "Dotaccentsmall", "dotbelowcomb", "dotlessi", "dotlessj", "dotmath", "Dsmall", "dstroke",
        "Dstroke", "dsuperior",
    ]),
    ("E", 74, [
        "Eacute", "eacute", "Eacutesmall", "Ebreve", "ebreve", "Ecaron", "ecaron", "Ecircumflex", "ecircumflex",
        "Ecircumflexacute", "ecircumflexacute", "Ecircumflexbelowdot", "ecircumflexbelowdot",
        "Ecircumflexgrave", "ecircumflexgrave", "Ecircumflexhook", "ecircumflexhook", "Ecircumflexsmall",
        "Ecircumflextilde", "ecircumflextilde", "EcuSign", "Ediaeresis", "ediaeresis", "Edieresis", "edieresis",
        "Edieresissmall", "Edotaccent", "edotaccent", "Egrave", "egrave", "Egravesmall", "eight",
        "eightinferior", "eightoldstyle", "eightsubscript", "eightsuperior", "element", "ellipsis", "Emacron",
        "emacron", "emdash", "emptyset", "endash", "enfilledcircbullet", "Eng", "eng", "Eogonek", "eogonek",
        "Epsilon", "epsilon", "Epsilontonos", "epsilontonos", "equal", "equivalence", "Esmall", "estimated",
        "esuperior", "Eta", "eta", "Etatonos", "etatonos", "ETH", "eth", "Eth", "Ethsmall", "euro", "Euro",
        "EuroSign", "exclam", "exclamdbl", "exclamdown", "exclamdownsmall", "exclamsmall", "existential",
    ]),
    ("F", 26, [
        "female", "ff", "ffi", "ffl", "FFrancSign", "fi", "figuredash", "filledbox", "filledrect", "five",
        "fiveeighths", "fiveinferior", "fiveoldstyle", "fivesubscript", "fivesuperior", "fl", "florin", "four",
        "fourinferior", "fouroldstyle", "foursubscript", "foursuperior", "fraction", "franc", "Fsmall",
        "function",
    ]),
    ("G", 25, [
        "Gamma", "gamma", "Gbreve", "gbreve", "Gcaron", "gcaron", "Gcircumflex", "gcircumflex", "Gcommaaccent",
        "gcommaaccent", "Gdotaccent", "gdotaccent", "germandbls", "gradient", "grave", "Grave", "gravecomb",
        "Gravesmall", "greater", "greaterequal", "Gsmall", "guillemotleft", "guillemotright", "guilsinglleft",
        "guilsinglright",
    ]),
    ("H", 20, [
        "H18533", "H18543", "H18551", "H22073", "hash", "hashtag", "Hbar", "hbar", "Hcircumflex", "hcircumflex",
        "heart", "hookabovecomb", "house", "Hsmall", "hungarumlaut", "Hungarumlaut", "Hungarumlautsmall",
        "hyphen", "hypheninferior", "hyphensuperior",
    ]),
    ("I", 44, [
        "Iacute", "iacute", "Iacutesmall", "Ibreve", "ibreve", "Icircumflex", "icircumflex", "Icircumflexsmall",
        "Idiaeresis", "idiaeresis", "Idieresis", "idieresis", "Idieresissmall", "Idotaccent", "Ifraktur",
        "Igrave", "igrave", "Igravesmall", "IJ", "ij", "Imacron", "imacron", "infinity", "integral",
        "integralbt", "integralex", "integraltp", "intersection", "invbullet", "invcircle", "invsmileface",
        "Iogonek", "iogonek", "Iota", "iota", "Iotadieresis", "iotadieresis", "iotadieresistonos", "Iotatonos",
        "iotatonos", "Ismall", "isuperior", "Itilde", "itilde",
    ]),
    ("J", 3, [
        "Jcircumflex", "jcircumflex", "Jsmall",
    ]),
    ("K", 6, [
        "Kappa", "kappa", "Kcommaaccent", "kcommaaccent", "kgreenlandic", "Ksmall",
    ]),
    ("L", 28, [
        "Lacute", "lacute", "Lambda", "lambda", "Lcaron", "lcaron", "Lcommaaccent", "lcommaaccent", "Ldot",
        "ldot", "less", "lessequal", "lfblock", "lira", "LiraSign", "LL", "ll", "logicaland", "logicalnot",
        "logicalor", "longs", "lozenge", "Lslash", "lslash", "Lslashsmall", "Lsmall", "lsuperior", "ltshade",
    ]),
    ("M", 16, [
        "macron", "Macron", "Macronsmall", "male", "masculine", "MillSign", "minplus", "minus", "minute",
        "Msmall", "msuperior", "mu", "Mu", "multiply", "musicalnote", "musicalnotedbl",
    ]),
    ("N", 28, [
        "Nacute", "nacute", "NairaSign", "napostrophe", "Ncaron", "ncaron", "Ncommaaccent", "ncommaaccent",
        "NewSheqelSign", "nine", "nineinferior", "nineoldstyle", "ninesubscript", "ninesuperior",
        "nobreakspace", "notelement", "notequal", "notsign", "notsubset", "Nsmall", "nsuperior", "Ntilde",
        "ntilde", "Ntildesmall", "Nu", "nu", "numbersign", "numerosign",
    ]),
    ("O", 81, [
        "Oacute", "oacute", "Oacutesmall", "Obreve", "obreve", "Ocircumflex", "ocircumflex", "Ocircumflexacute",
        "ocircumflexacute", "Ocircumflexbelowdot", "ocircumflexbelowdot", "Ocircumflexgrave",
        "ocircumflexgrave", "Ocircumflexhook", "ocircumflexhook", "Ocircumflexsmall", "Ocircumflextilde",
        "ocircumflextilde", "Odiaeresis", "odiaeresis", "Odieresis", "odieresis", "Odieresissmall", "oe", "OE",
        "OEsmall", "ogonek", "Ogoneksmall", "Ograve", "ograve", "Ogravesmall", "Ohorn", "ohorn", "Ohornacute",
        "ohornacute", "Ohornbelowdot", "ohornbelowdot", "Ohorngrave", "ohorngrave", "Ohornhook", "ohornhook",
        "Ohorntilde", "ohorntilde", "Ohungarumlaut", "ohungarumlaut", "Omacron", "omacron", "Omega", "omega",
        "omega1", "Omegatonos", "omegatonos", "Omicron", "omicron", "Omicrontonos", "omicrontonos", "one",
        "onedotenleader", "oneeighth", "onefitted", "onehalf", "oneinferior", "oneoldstyle", "onequarter",
        "onesubscript", "onesuperior", "onethird", "openbullet", "ordfeminine", "ordmasculine", "orthogonal",
        "Oslash", "oslash", "Oslashacute", "oslashacute", "Oslashsmall", "Osmall", "osuperior", "Otilde",
        "otilde", "Otildesmall",
    ]),
    ("P", 39, [
        "paragraph", "parenleft", "parenleftbt", "parenleftex", "parenleftinferior", "parenleftsuperior",
        "parenlefttp", "parenright", "parenrightbt", "parenrightex", "parenrightinferior", "parenrightsuperior",
        "parenrighttp", "partialdiff", "percent", "period", "periodcentered", "periodinferior",
        "periodsuperior", "perpendicular", "perthousand", "peseta", "PesetaSign", "Phi", "phi", "phi1", "Pi",
        "pi", "plus", "plusminus", "pound", "prescription", "product", "propersubset", "propersuperset",
        "proportional", "Psi", "psi", "Psmall",
    ]),
    ("Q", 14, [
        "Qsmall", "question", "questiondown", "questiondownsmall", "questionsmall", "quotedbl", "quotedblbase",
        "quotedblleft", "quotedblright", "quoteleft", "quotereversed", "quoteright", "quotesinglbase",
        "quotesingle",
    ]),
    ("R", 24, [
        "Racute", "racute", "radical", "radicalex", "Rcaron", "rcaron", "Rcommaaccent", "rcommaaccent",
        "reflexsubset", "reflexsuperset", "registered", "registersans", "registerserif", "revlogicalnot",
        "Rfraktur", "Rho", "rho", "ring", "Ringsmall", "Rsmall", "rsuperior", "rtblock", "RupeeSign", "rupiah",
    ]),
    ("S", 83, [
        "Sacute", "sacute", "Scaron", "scaron", "Scaronsmall", "Scedilla", "scedilla", "Scircumflex",
        "scircumflex", "Scommaaccent", "scommaaccent", "second", "section", "semicolon", "seven",
        "seveneighths", "seveninferior", "sevenoldstyle", "sevensubscript", "sevensuperior", "SF010000",
        "SF020000", "SF030000", "SF040000", "SF050000", "SF060000", "SF070000", "SF080000", "SF090000",
        "SF100000", "SF110000", "SF190000", "SF200000", "SF210000", "SF220000", "SF230000", "SF240000",
        "SF250000", "SF260000", "SF270000", "SF280000", "SF360000", "SF370000", "SF380000", "SF390000",
        "SF400000", "SF410000", "SF420000", "SF430000", "SF440000", "SF450000", "SF460000", "SF470000",
        "SF480000", "SF490000", "SF500000", "SF510000", "SF520000", "SF530000", "SF540000", "shade", "Sigma",
        "sigma", "sigma1", "similar", "similarequal", "six", "sixinferior", "sixoldstyle", "sixsubscript",
        "sixsuperior", "slash", "smileface", "spade", "ssharp", "Ssharp", "Ssmall", "ssuperior", "sterling",
        "subtract", "suchthat", "summation", "sun",
    ]),
    ("T", 46, [
        "Tau", "tau", "Tbar", "tbar", "Tcaron", "tcaron", "Tcommaaccent", "tcommaaccent", "Thai_baht",
        "therefore", "Theta", "theta", "theta1", "THORN", "thorn", "Thorn", "Thornsmall", "three",
        "threeeighths", "threeinferior", "threeoldstyle", "threequarters", "threequartersemdash",
        "threesubscript", "threesuperior", "til", "tilde", "tildecomb", "Tildesmall", "tonos", "trademark",
        "trademarksans", "trademarkserif", "triagdn", "triaglf", "triagrt", "triagup", "Tsmall", "tsuperior",
        "two", "twodotenleader", "twoinferior", "twooldstyle", "twosubscript", "twosuperior", "twothirds",
    ]),
    ("U", 52, [
        "Uacute", "uacute", "Uacutesmall", "Ubreve", "ubreve", "Ucircumflex", "ucircumflex", "Ucircumflexsmall",
        "Udiaeresis", "udiaeresis", "Udieresis", "udieresis", "Udieresissmall", "Ugrave", "ugrave",
        "Ugravesmall", "Uhorn", "uhorn", "Uhornacute", "uhornacute", "Uhornbelowdot", "uhornbelowdot",
        "Uhorngrave", "uhorngrave", "Uhornhook", "uhornhook", "Uhorntilde", "uhorntilde", "Uhungarumlaut",
        "uhungarumlaut", "Umacron", "umacron", "underscore", "underscoredbl", "union", "universal", "Uogonek",
        "uogonek", "upblock", "Upsilon", "upsilon", "Upsilon1", "Upsilondieresis", "upsilondieresis",
        "upsilondieresistonos", "Upsilontonos", "upsilontonos", "Uring", "uring", "Usmall", "Utilde", "utilde",
    ]),
    ("V", 1, [
        "Vsmall",
    ]),
    ("W", 11, [
        "Wacute", "wacute", "Wcircumflex", "wcircumflex", "Wdieresis", "wdieresis", "weierstrass", "Wgrave",
        "wgrave", "WonSign", "Wsmall",
    ]),
    ("X", 3, [
        "Xi", "xi", "Xsmall",
    ]),
    ("Y", 13, [
        "Yacute", "yacute", "Yacutesmall", "Ycircumflex", "ycircumflex", "ydiaeresis", "Ydieresis", "ydieresis",
        "Ydieresissmall", "yen", "Ygrave", "ygrave", "Ysmall",
    ]),
    ("Z", 15, [
        "Zacute", "zacute", "Zcaron", "zcaron", "Zcaronsmall", "Zdotaccent", "zdotaccent", "zero",
        "zeroinferior", "zerooldstyle", "zerosubscript", "zerosuperior", "zeta", "Zeta", "Zsmall",
    ]),
]

# Names that neither source knows (or knows under another name), with their
# characters.
OWN_CHARACTERS = {
    "add": "+",
    "subtract": "-",
    "minplus": "+",
    "dot": ".",
    "hash": "#",
    "hashtag": "#",
    "til": "~",
    "agudo": "\u00b4",
    "pound": "\u00a3",    # both sources call it "sterling"
    "Ssharp": "\u1e9e",   # holds a capital: no lookup reaches it
}

# The keysym list gives nobreakspace U+00A0; this table maps it to a plain
# blank, so that normalizing the result once more gives "space".
KEYSYM_OVERRIDES = {
    "nobreakspace": " ",
}

# Names that the keymaps write for a key of the keyboard, where the key types
# the keysym's own character and not the glyph list's: the row follows the
# key, so that the key's name, the name written in a hotkey and the character
# typed agree (the minus key types a hyphen-minus, not U+2212).
KEY_KEYSYMS = {
    "minus": "-",
}

# The 2.0 glyph list names each glyph once; the older list gave these names a
# second character, and the table uses that one.
GLYPH_OVERRIDES = {
    "hyphen": ("\u002d", "\u00ad"),
    "macron": ("\u00af", "\u02c9"),
    "mu": ("\u00b5", "\u03bc"),
    "periodcentered": ("\u00b7", "\u2219"),
    "fraction": ("\u2044", "\u2215"),
    "scedilla": ("\u015f", "\uf6c2"),
    "Scedilla": ("\u015e", "\uf6c1"),
    "tcommaaccent": ("\u0163", "\u021b"),
    "Tcommaaccent": ("\u0162", "\u021a"),
    "Delta": ("\u2206", "\u0394"),
    "Omega": ("\u2126", "\u03a9"),
}

# Every row whose character is fixed, checked against what the sources give.
# The rows with an ASCII character: exactly these.
EXPECTED_ASCII = {
    "add": "+", "ampersand": "&", "apostrophe": "'", "asciicircum": "^", "asciitilde": "\u007e",
    "asterisk": "\u002a", "at": "\u0040", "backslash": "\u005c", "bar": "\u007c", "braceleft": "{",
    "braceright": "}", "bracketleft": "[", "bracketright": "]", "colon": ":", "comma": ",", "dollar": "$",
    "dot": ".", "eight": "8", "equal": "=", "exclam": "!", "five": "5", "four": "4", "grave": "\u0060",
    "greater": ">", "hash": "#", "hashtag": "#", "less": "<", "minplus": "+", "nine": "9",
    "nobreakspace": "\u0020", "numbersign": "#", "one": "1", "parenleft": "(", "parenright": ")",
    "percent": "%", "period": ".", "plus": "+", "question": "?", "quotedbl": "\u0022", "quotesingle": "'",
    "semicolon": ";", "seven": "7", "six": "6", "slash": "/", "subtract": "-", "minus": "-", "three": "3",
    "til": "\u007e", "two": "2", "underscore": "\u005f", "zero": "0",
}
EXPECTED_OTHER = {
    "hyphen": "\u00ad", "multiply": "\u00d7", "divide": "\u00f7",
    "periodcentered": "\u2219", "macron": "\u02c9", "quoteleft": "\u2018", "quoteright": "\u2019",
    "tilde": "\u02dc", "circumflex": "\u02c6", "acute": "\u00b4", "agudo": "\u00b4", "mu": "\u03bc",
    "fraction": "\u2215", "scedilla": "\uf6c2", "tcommaaccent": "\u021b", "euro": "\u20ac",
    "pound": "\u00a3", "heart": "\u2665", "afii10017": "\u0410", "dollaroldstyle": "\uf724",
    "aacute": "\u00e1",
    # named by description in the row list
    "Aogonek": "\u0104", "aogonek": "\u0105",
    "copyright": "\u00a9", "copyrightsans": "\uf8e9", "copyrightserif": "\uf6d9",
    # where the sources differ, the glyph list counts
    "ff": "\ufb00", "kappa": "\u03ba",
    "Scedilla": "\uf6c1", "Tcommaaccent": "\u021a", "Delta": "\u0394", "Omega": "\u03a9",
    "enfilledcircbullet": "\u2022", "Ssharp": "\u1e9e",
}

EXPECTED_SOURCE_COUNTS = {"both": 279, "glyph list": 744, "keysyms": 75, "neither": 10}
EXPECTED_AFII = 245
EXPECTED_PRIVATE_USE = 171
EXPECTED_SHARED_ROWS = 1171
EXPECTED_DARWIN_ROWS = 1174
EXPECTED_LINUX_ROWS = 1175


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def expand_glyph_names():
    names = []
    for letter, count, items in GLYPH_NAMES:
        group = []
        for item in items:
            if isinstance(item, tuple):
                first, last = item
                width = len(first) - 4
                check(first.startswith("afii") and last.startswith("afii") and len(last) == len(first),
                      "bad afii range %r" % (item,))
                group += ["afii%0*d" % (width, n) for n in range(int(first[4:]), int(last[4:]) + 1)]
            else:
                group.append(item)
        check(len(group) == count, "group %s has %d names, expected %d" % (letter, len(group), count))
        check(all(n[0].upper() == letter for n in group), "group %s holds a name of another letter" % letter)
        names += group
    check(len(names) == len(set(names)), "a glyph or keysym name appears twice")
    check([n.lower() for n in names] == sorted(n.lower() for n in names),
          "glyph and keysym names are not in alphabetical order ignoring case")
    return names


def read_keysyms():
    pattern = re.compile(r"^#define XK_(\w+)\s+0x([0-9a-fA-F]+)\s*(?:/\*(.*?)\*/)?\s*$")
    keysyms = {}
    with open(KEYSYMDEF, encoding="utf-8") as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            name, value, comment = m.group(1), int(m.group(2), 16), m.group(3) or ""
            u = re.match(r"\s*\(?U\+([0-9A-Fa-f]{4,6})", comment)
            if u:
                char = chr(int(u.group(1), 16))
            elif value >= 0x1000000:
                char = chr(value - 0x1000000)
            else:
                char = None  # deprecated names and keys without a character
            keysyms.setdefault(name, char)
    check(len(keysyms) > 1000, "keysymdef.h looks wrong: %d names" % len(keysyms))
    return keysyms


def glyph_character(name):
    seq = agl.LEGACY_AGL2UV[name]
    check(len(seq) == 1, "glyph %s stands for %d characters" % (name, len(seq)))
    char = chr(seq[0])
    if name in GLYPH_OVERRIDES:
        listed, used = GLYPH_OVERRIDES[name]
        check(char == listed, "glyph list gives %s U+%04X, expected U+%04X" % (name, ord(char), ord(listed)))
        char = used
    return char


def glyph_rows():
    names = expand_glyph_names()
    keysyms = read_keysyms()
    glyphs = agl.LEGACY_AGL2UV
    counts = {k: 0 for k in EXPECTED_SOURCE_COUNTS}
    rows = []
    for name in names:
        in_glyphs, in_keysyms = name in glyphs, name in keysyms
        counts["both" if in_glyphs and in_keysyms else "glyph list" if in_glyphs
               else "keysyms" if in_keysyms else "neither"] += 1
        if name in OWN_CHARACTERS:
            check(not in_glyphs and not in_keysyms, "%s is known to a source after all" % name)
            char = OWN_CHARACTERS[name]
        elif in_glyphs:
            char = glyph_character(name)
        elif in_keysyms:
            char = keysyms[name]
            check(char is not None, "keysym %s has no character" % name)
            if name in KEYSYM_OVERRIDES:
                char = KEYSYM_OVERRIDES[name]
        else:
            raise CheckFailed("no character for %s" % name)
        if name in KEY_KEYSYMS:
            check(keysyms.get(name) == KEY_KEYSYMS[name], "keysym %s is not %r" % (name, KEY_KEYSYMS[name]))
            char = KEY_KEYSYMS[name]
        rows.append((name, char))
    check(counts == EXPECTED_SOURCE_COUNTS, "names per source %r, expected %r" % (counts, EXPECTED_SOURCE_COUNTS))
    for override in (GLYPH_OVERRIDES, KEYSYM_OVERRIDES, OWN_CHARACTERS, KEY_KEYSYMS):
        check(set(override) <= set(names), "override of a name that is not a row")

    table = dict(rows)
    afii = [n for n in names if re.fullmatch(r"afii\d+", n)]
    check(len(afii) == EXPECTED_AFII, "%d afii names, expected %d" % (len(afii), EXPECTED_AFII))
    pua = [n for n, c in rows if 0xF6BE <= ord(c) <= 0xF8FE]
    check(len(pua) == EXPECTED_PRIVATE_USE,
          "%d private-use rows, expected %d" % (len(pua), EXPECTED_PRIVATE_USE))
    ascii_rows = {n: c for n, c in rows if ord(c) < 0x80}
    check(set(ascii_rows) == set(EXPECTED_ASCII),
          "ASCII rows differ: extra %s, missing %s" % (sorted(set(ascii_rows) - set(EXPECTED_ASCII)),
                                                      sorted(set(EXPECTED_ASCII) - set(ascii_rows))))
    for expected in (EXPECTED_ASCII, EXPECTED_OTHER):
        for name, char in expected.items():
            check(name in table, "expected row %s is missing" % name)
            check(table[name] == char, "row %s gives U+%04X, expected U+%04X" % (name, ord(table[name]), ord(char)))
    check(all(len(c) == 1 for c in table.values()), "a row maps to more than one character")
    return rows


def all_rows():
    glyphs = glyph_rows()
    check(len(ALIASES) == 63, "%d aliases, expected 63" % len(ALIASES))
    shared = dict(ALIASES)
    check(len(shared) == 63, "an alias appears twice")
    check(not any(canonical in shared for _, canonical in ALIASES), "an alias leads to another alias")
    for name, char in glyphs:
        check(name not in shared, "glyph name %s is also an alias" % name)
        shared[name] = char
    check(len(shared) == EXPECTED_SHARED_ROWS, "%d shared rows, expected %d" % (len(shared), EXPECTED_SHARED_ROWS))
    for extra, expected in ((DARWIN_ROWS, EXPECTED_DARWIN_ROWS), (LINUX_ROWS, EXPECTED_LINUX_ROWS)):
        n = len(set(shared) | {a for a, _ in extra})
        check(n == expected, "%d rows with additions, expected %d" % (n, expected))
    return ALIASES + glyphs


# ---------------------------------------------------------------------------
# Lower-casing as the table's lookups need it: the full lower-case mapping of
# str.lower, including the final form of capital sigma.

def lower_data():
    simple, special = [], []
    for cp in range(0x110000):
        if 0xD800 <= cp < 0xE000:
            continue
        low = chr(cp).lower()
        if low == chr(cp):
            continue
        if len(low) == 1:
            simple.append((cp, ord(low) - cp))
        else:
            special.append((cp, low))
    # runs of code points first, first+stride, ... sharing one delta
    runs = []
    for cp, delta in simple:
        if runs:
            first, count, stride, d = runs[-1]
            if d == delta and count < 0xFFFF:
                if count == 1 and cp - first in (1, 2):
                    runs[-1] = (first, 2, cp - first, d)
                    continue
                if count > 1 and cp == first + count * stride:
                    runs[-1] = (first, count + 1, stride, d)
                    continue
        runs.append((cp, 1, 1, delta))
    check(0x03A3 in [cp for cp, _ in simple], "capital sigma has no lower case")

    # Classes for the final-sigma rule, measured through str.lower itself so
    # that they are exactly the ones it uses: 'C' cased, 'I' case-ignorable
    # (skipped while looking for a cased neighbour), others neither.
    def sigma_class(ch):
        after_it = (ch + "\u03a3").lower()[-1] == "\u03c2"
        after_cased_it = ("A" + ch + "\u03a3").lower()[-1] == "\u03c2"
        before_it = ("A\u03a3" + ch).lower()[1] == "\u03c2"
        if after_it:
            check(not before_it, "U+%04X is cased and not cased" % ord(ch))
            return "C"
        if after_cased_it:
            check(before_it, "U+%04X: inconsistent sigma context" % ord(ch))
            return "I"
        check(before_it, "U+%04X: inconsistent sigma context" % ord(ch))
        return "O"

    ranges = []
    for cp in range(0x110000):
        if 0xD800 <= cp < 0xE000:
            continue
        c = sigma_class(chr(cp))
        if c == "O":
            continue
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == c:
            ranges[-1][1] = cp
        elif ranges and ranges[-1][1] == 0xD7FF and cp == 0xE000 and ranges[-1][2] == c:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, c])
    return runs, special, ranges


# ---------------------------------------------------------------------------
# Output

def cxx_literal(text):
    out = []
    hex_pending = False
    for ch in text:
        cp = ord(ch)
        if hex_pending and ch in "0123456789abcdefABCDEF":
            out.append('" "')
        hex_pending = False
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif 0x20 <= cp < 0x7F:
            out.append(ch)
        elif cp < 0x80:
            out.append("\\x%02x" % cp)
            hex_pending = True
        elif cp <= 0xFFFF:
            out.append("\\u%04X" % cp)
        else:
            out.append("\\U%08X" % cp)
    return '"' + "".join(out) + '"'


def write_rows(lines, name, rows, comment):
    lines.append("// " + comment)
    lines.append("inline constexpr NameRow %s[] = {" % name)
    for alias, canonical in rows:
        note = ""
        if len(canonical) == 1 and ord(canonical) >= 0x80:
            note = ("  // U+%04X %s" % (ord(canonical), unicodedata.name(canonical, ""))).rstrip()
        lines.append("    {%s, %s},%s" % (cxx_literal(alias), cxx_literal(canonical), note))
    lines.append("};")
    lines.append("")


def main():
    try:
        rows = all_rows()
        runs, special, ranges = lower_data()
    except CheckFailed as e:
        sys.exit("gen_canonical_names: check failed: %s" % e)

    lines = [
        "// Generated by tools/gen_canonical_names.py from the glyph list and keysymdef.h;",
        "// lower-case data of Unicode %s. Do not edit: run the generator again." % unicodedata.unidata_version,
        "//",
        "// Included by canonical_names.cpp inside its own namespace. Texts are UTF-8.",
        "",
        "struct NameRow {",
        "    std::string_view alias;",
        "    std::string_view canonical;",
        "};",
        "",
        "// Code points first, first + stride, ... (count of them) lower-case to",
        "// themselves plus delta.",
        "struct LowerRun {",
        "    char32_t first;",
        "    std::uint16_t count;",
        "    std::uint16_t stride;",
        "    std::int32_t delta;",
        "};",
        "",
        "// A code point whose lower case is more than one code point.",
        "struct LowerSpecial {",
        "    char32_t code_point;",
        "    std::string_view lower;",
        "};",
        "",
        "// Classes of code points for the final form of capital sigma.",
        "enum class SigmaClass : std::uint8_t { other, cased, ignorable };",
        "struct SigmaRange {",
        "    char32_t first;",
        "    char32_t last;",
        "    SigmaClass cls;",
        "};",
        "",
    ]
    write_rows(lines, "kSharedRows", rows,
               "The rows of every system: key-name aliases, then glyph and keysym names (%d rows)." % len(rows))
    write_rows(lines, "kDarwinRows", DARWIN_ROWS, "Written over the shared rows on Darwin.")
    write_rows(lines, "kLinuxRows", LINUX_ROWS, "Written over the shared rows on Linux.")

    lines.append("inline constexpr LowerRun kLowerRuns[] = {")
    for first, count, stride, delta in runs:
        lines.append("    {0x%04X, %d, %d, %d}," % (first, count, stride, delta))
    lines.append("};")
    lines.append("")
    lines.append("inline constexpr LowerSpecial kLowerSpecial[] = {")
    for cp, low in special:
        lines.append("    {0x%04X, %s}," % (cp, cxx_literal(low)))
    lines.append("};")
    lines.append("")
    lines.append("inline constexpr SigmaRange kSigmaRanges[] = {")
    for first, last, c in ranges:
        lines.append("    {0x%04X, 0x%04X, SigmaClass::%s}," % (first, last, "cased" if c == "C" else "ignorable"))
    lines.append("};")

    text = "\n".join(lines) + "\n"
    with open(OUTPUT, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    print("wrote %s: %d shared rows, %d lower-case runs, %d sigma ranges"
          % (os.path.normpath(OUTPUT), len(rows), len(runs), len(ranges)))


if __name__ == "__main__":
    main()
