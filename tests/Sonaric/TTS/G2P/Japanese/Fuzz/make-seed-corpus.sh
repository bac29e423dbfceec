#!/bin/sh
# Writes the fuzzer's seeds: the system and unknown-word lexicons of a tiny dictionary compiled with
# mecab-dict-index, whose words are found in the fixed text the fuzzer searches. Mutations of a valid
# lexicon reach the trie walk and the token records; random bytes almost never pass the header checks.
set -eu
out=$1
indexer=/usr/lib/mecab/mecab-dict-index
[ -x "$indexer" ] || { echo "mecab-dict-index not found (install mecab-utils)" >&2; exit 1; }
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/mecab-seed.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/dic"
printf 'cost-factor = 800\nbos-feature = BOS/EOS,*,*\nconfig-charset = UTF-8\n' > "$work/src/dicrc"
printf '%s\n' 'DEFAULT 0 1 0' 'SPACE 0 1 0' 'KANJI 0 0 2' 'HIRAGANA 0 1 2' 'KATAKANA 1 1 0' \
  '0x0020 SPACE' '0x3041..0x309F HIRAGANA' '0x30A1..0x30FF KATAKANA' '0x4E00..0x9FFF KANJI' > "$work/src/char.def"
printf '%s\n' 'DEFAULT,0,0,1000,記号,*,*' 'SPACE,0,0,100,空白,*,*' 'KANJI,1,1,3000,名詞,*,*' \
  'HIRAGANA,0,0,2000,名詞,*,*' 'KATAKANA,1,1,1500,名詞,*,*' > "$work/src/unk.def"
printf '2 2\n0 0 0\n0 1 10\n1 0 5\n1 1 -10\n' > "$work/src/matrix.def"
printf '%s\n' '日本,1,1,100,名詞,ニッポン,にほん' '日本語,1,1,150,名詞,ニホンゴ,にほんご' '語,1,1,400,名詞,ゴ,ご' \
  'の,0,0,50,助詞,ノ,の' 'テキスト,1,1,100,名詞,テキスト,てきすと' 'です,0,0,50,助動詞,デス,です' \
  'です,0,0,60,助動詞,*' > "$work/src/lex.csv"
"$indexer" -d "$work/src" -o "$work/dic" -f UTF-8 -t UTF-8 > "$work/index.log" 2>&1 || { cat "$work/index.log" >&2; exit 1; }
cp "$work/dic/sys.dic" "$out/seed-sys.dic"
cp "$work/dic/unk.dic" "$out/seed-unk.dic"
