#!/usr/bin/env bash
# Makes the minisign fuzzer's seeds with Debian's minisign: a new key pair, signatures of the
# fuzzer's address file in every form minisign writes, key lists, and a few broken files.
# The public key goes to minisign_fuzz_key.h; the secret key is thrown away, so the
# fuzzer can only ever see signatures made here. Run again to replace all of it:
#   tests/fuzz/make_minisign_corpus.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
corpus="$here/corpus/minisign"
work=$(mktemp -d "${TMPDIR:-/tmp}/vashelo-minisign-corpus-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The address file the fuzzer checks signatures of, written with escapes that printf and a
# C string read alike (kData in minisign_fuzz_key.h).
data='http://kelmora.example/\r\nm1\r\nm2\r\nm3\r\nhttp://kelmora.example/ads/\r\n'
printf "$data" >1.fgp
minisign -G -W -p fuzz.pub -s fuzz.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null
key=$(sed -n 2p fuzz.pub)
other=$(sed -n 2p other.pub)

rm -rf "$corpus" && mkdir -p "$corpus"
minisign -S -s fuzz.key -m 1.fgp -x "$corpus/prehashed" >/dev/null
minisign -S -l -s fuzz.key -m 1.fgp -x "$corpus/legacy" >/dev/null
minisign -S -s fuzz.key -m 1.fgp -x "$corpus/custom_comment" -t "address file of the week" \
    >/dev/null
minisign -S -s fuzz.key -m 1.fgp -x "$corpus/long_untrusted_comment" \
    -c "$(printf 'x%.0s' {1..1000})" >/dev/null 2>&1
minisign -S -s other.key -m 1.fgp -x "$corpus/other_key" >/dev/null
sed 's/$/\r/' "$corpus/prehashed" >"$corpus/prehashed_crlf"
head -n 3 "$corpus/legacy" >"$corpus/legacy_three_lines"
printf '%s' "$key" >"$corpus/key"
printf '%s;%s' "$other" "$key" >"$corpus/two_keys"
cp fuzz.pub "$corpus/public_key_file"

{
    echo "// Made by make_minisign_corpus.sh with the seeds in corpus/minisign; do not edit."
    echo "#pragma once"
    echo "inline constexpr char kFuzzKey[] = \"$key\";"
    echo "inline constexpr char kData[] ="
    echo "    \"$data\";"
    echo "// Two of the seeds, which the fuzzer checks it accepts before it starts."
    for form in prehashed legacy; do
        echo "inline constexpr char k${form^}Seed[] ="
        echo "    R\"minisig($(cat "$corpus/$form"))minisig\";"
    done
} >"$here/minisign_fuzz_key.h"
