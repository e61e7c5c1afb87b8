#!/usr/bin/env bash
# Prints the signed query string of a Kestrum upload or removal.
# Usage: KESTRUM_TOKEN=... sign.sh APPKEY FILE_PATH [SECONDS_VALID]   (default: 600 seconds)
#
# openssl takes the key as an argument, which other users of a shared host can see in ps for a moment;
# there, prefer kestrum-sign, which reads the token from a file or the environment.
set -euo pipefail
: "${KESTRUM_TOKEN:?set KESTRUM_TOKEN to the service token}"
if (($# < 2)); then
    echo "usage: $0 APPKEY FILE_PATH [SECONDS_VALID]" >&2
    exit 2
fi
appkey=$1
file_path=$2
date=$(($(date +%s) + ${3:-600}))

# Percent-encodes every byte but the unreserved ones, so "+", "&" and "/" reach the service unchanged.
urlencode() {
    local LC_ALL=C text=$1 out='' c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        case $c in
            [A-Za-z0-9.~_-]) out+=$c ;;
            *) printf -v c '%%%02X' "'$c"; out+=$c ;;
        esac
    done
    printf '%s' "$out"
}

# base64 of appkey + file_path + date on one line, then its HMAC-SHA1 in lowercase hex.
encoded=$(printf '%s%s%s' "$appkey" "$file_path" "$date" | openssl base64 -A)
sign=$(printf '%s' "$encoded" | openssl dgst -sha1 -hmac "$KESTRUM_TOKEN" -r | cut -d' ' -f1)

printf 'appkey=%s&date=%s&file_path=%s&sign=%s\n' \
    "$(urlencode "$appkey")" "$date" "$(urlencode "$file_path")" "$sign"
