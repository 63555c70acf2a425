# Seed corpora of the fuzz targets (sourced by run-fuzz-smoke.sh and fuzz-long.sh): the committed
# seeds in fuzz/corpus/<target without "fuzz_">/ and generated ones nested just within, just past
# and far past the parsers' nesting limit of 512 levels, generated whenever a corpus is seeded.

# nested <open> <close> <levels>: the open text <levels> times, then the close text as often.
nested() {
  awk -v first="$1" -v second="$2" -v n="$3" \
    'BEGIN { for (i = 0; i < n; i++) printf "%s", first; for (i = 0; i < n; i++) printf "%s", second }'
}

# fuzz_seed_corpus <target name> <corpus dir>: fills the corpus dir with the target's seeds.
fuzz_seed_corpus() {
  local name=${1#fuzz_} dir=$2 levels
  local seeds
  seeds="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/fuzz/corpus/$name"
  mkdir -p "$dir"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$dir"/
  case $name in
    xml_parser)
      for levels in 512 513 20000; do nested '<a>' '</a>' "$levels" >"$dir/deep-$levels.xml"; done ;;
    soap_request)
      # The first byte chooses the form: even sends the body as it is, odd puts it inside the
      # operation element (Envelope, Body and the operation are three levels already).
      for levels in 509 510 20000; do
        { printf ' <soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><FuzzEcho>'
          nested '<a>' '</a>' "$levels"; printf '</FuzzEcho></soap:Body></soap:Envelope>'; } >"$dir/deep-$levels.xml"
        { printf '\001<Item>'; nested '<Name>' '</Name>' "$((levels - 1))"; printf '</Item>'; } >"$dir/deep-item-$levels.txt"
      done ;;
    json_request)
      # First byte 0: the operation with a parameter of every kind; a string parameter given as
      # nested arrays is turned into text.
      for levels in 511 513 20000; do
        { printf '\000{"Text":'; nested '[' ']' "$levels"; printf '}'; } >"$dir/deep-$levels.json"
      done ;;
  esac
}

# The targets that run the whole request pipeline cover some 25,000 features: libFuzzer's entropic
# schedule then spends most of each execution on its feature bookkeeping (15 against 130
# executions a second for the SOAP target), so the plain schedule is used.
FUZZ_SCHEDULE=-entropic=0

# fuzz_max_len <corpus dir>: the size of the largest input, at least 4096, for -max_len.
fuzz_max_len() {
  local largest
  largest=$(find "$1" -type f -printf '%s\n' | sort -n | tail -1)
  echo $(( ${largest:-0} > 4096 ? largest : 4096 ))
}
