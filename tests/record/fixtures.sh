#!/usr/bin/env bash
# Builds the corpus of real record files that the record transform tests and
# the records benchmark read: delimited tables, SQL dumps, JSON lines and logs
# made from data that Debian ships. Installs the few packages it needs when
# they are missing (Debian 12, run as root).
#
#   tests/record/fixtures.sh [output-dir]
#
# The default output directory is build-fixtures/records at the top of the
# tree, where the tests look for it (or wherever ZARN_RECORD_FIXTURES points).
# Tests skip the files that are not there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-${ZARN_RECORD_FIXTURES:-$root/build-fixtures/records}}
mkdir -p "$out"

packages=(ieee-data tzdata distro-info-data iso-codes sqlite3 jq)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing (not root, going on without): ${missing[*]}" >&2
  fi
fi

copy() {  # copy SRC NAME: a shipped file as it is
  [ -s "$1" ] && cp "$1" "$out/$2" || true
}

# Delimited tables.
copy /usr/share/ieee-data/oui.csv oui.csv
copy /usr/share/ieee-data/mam.csv mam.csv
copy /usr/share/ieee-data/oui36.csv oui36.csv
copy /usr/share/distro-info/debian.csv debian.csv
copy /usr/share/distro-info/ubuntu.csv ubuntu.csv
copy /usr/share/zoneinfo/zone1970.tab zone1970.tab
copy /usr/share/zoneinfo/zone.tab zone.tab
copy /usr/share/zoneinfo/iso3166.tab iso3166.tab

# SQL dumps of the OUI registry: SQLite's own dump (one INSERT a row), and
# the same rows as a MySQL-style dump with extended inserts of 500 tuples.
if command -v sqlite3 >/dev/null && [ -s "$out/oui.csv" ]; then
  db=$(mktemp -d)
  sqlite3 "$db/oui.db" ".import --csv $out/oui.csv oui"
  sqlite3 "$db/oui.db" .dump >"$out/oui.sqlite.sql"
  # The registry again as a tab-separated table (no field holds a tab).
  sqlite3 -header -separator $'\t' "$db/oui.db" "SELECT * FROM oui" >"$out/oui.tsv"
  {
    echo "-- MySQL dump 10.13  Distrib 10.11, for debian-linux-gnu (x86_64)"
    echo "--"
    echo "-- Host: localhost    Database: registry"
    echo "-- ------------------------------------------------------"
    echo
    echo "DROP TABLE IF EXISTS \`oui\`;"
    echo "CREATE TABLE \`oui\` ("
    echo "  \`id\` int(11) NOT NULL AUTO_INCREMENT,"
    echo "  \`registry\` varchar(8) NOT NULL,"
    echo "  \`assignment\` varchar(12) NOT NULL,"
    echo "  \`organization\` varchar(255) DEFAULT NULL,"
    echo "  \`address\` varchar(255) DEFAULT NULL,"
    echo "  PRIMARY KEY (\`id\`)"
    echo ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;"
    echo
    echo "LOCK TABLES \`oui\` WRITE;"
    sqlite3 "$db/oui.db" "SELECT CASE WHEN (rowid - 1) % 500 = 0 THEN 'INSERT INTO \`oui\` VALUES ' ELSE '' END
        || '(' || rowid || ',' || quote(Registry) || ',' || quote(Assignment) || ','
        || quote(\"Organization Name\") || ',' || quote(\"Organization Address\") || ')'
        || CASE WHEN rowid % 500 = 0 OR rowid = (SELECT max(rowid) FROM oui) THEN ';' ELSE ',' END
        FROM oui ORDER BY rowid" | awk '{ printf "%s", $0; if ($0 ~ /;$/) printf "\n" }'
    echo "UNLOCK TABLES;"
  } >"$out/oui.mysql.sql"
  rm -rf "$db"
fi

# JSON lines: every record of the ISO code lists, one object a line.
if command -v jq >/dev/null && [ -d /usr/share/iso-codes/json ]; then
  for f in /usr/share/iso-codes/json/iso_*.json; do jq -c '.[][]' "$f"; done >"$out/iso_codes.jsonl"
  jq -c '.[][]' /usr/share/iso-codes/json/iso_3166-2.json >"$out/iso_3166-2.jsonl"
  # Two of the lists as quoted CSV; names with commas make a few lines longer.
  jq -r '.[][] | [.alpha_2, .alpha_3, .numeric, .name] | @csv' \
    /usr/share/iso-codes/json/iso_3166-1.json >"$out/iso_3166-1.csv"
  jq -r '.[][] | [.alpha_3, .scope, .type, .name] | @csv' \
    /usr/share/iso-codes/json/iso_639-3.json >"$out/iso_639-3.csv"
fi

# Logs of this machine's package tools.
copy /var/log/dpkg.log dpkg.log
copy /var/log/alternatives.log alternatives.log
copy /var/log/apt/history.log apt-history.log

# A web server access log in the combined format, from a fixed seed. Like a
# real one it is dominated by a few requests and clients.
awk 'BEGIN {
  srand(7);
  split("/ /index.html /static/app.js /static/site.css /api/v1/items /api/v1/items/ /images/logo.png /favicon.ico /search", path, " ");
  split("200 200 200 200 200 200 304 304 404 301 500", st, " ");
  ua[1] = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0";
  ua[2] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
  ua[3] = "curl/7.88.1";
  t = 0;
  for (i = 0; i < 120000; i++) {
    t += int(rand() * 3);
    day = 1 + int(t / 86400); hh = int(t / 3600) % 24; mm = int(t / 60) % 60; ss = t % 60;
    r = rand();
    p = r < 0.5 ? path[6] : path[1 + int(rand() * 9)];
    if (p ~ /\/$/ && p != "/") p = p int(rand() * 5000);
    if (p == "/search") p = p "?q=item" int(rand() * 300) "&page=" (1 + int(rand() * 4));
    s = st[1 + int(rand() * 11)];
    u = rand() < 0.8 ? ua[1] : ua[2 + int(rand() * 2)];
    printf "%d.%d.%d.%d - - [%02d/Mar/2024:%02d:%02d:%02d +0000] \"%s %s HTTP/1.1\" %s %d \"-\" \"%s\"\n",
      10 + int(rand() * 3), int(rand() * 4), int(rand() * 20), 1 + int(rand() * 250),
      day, hh, mm, ss, rand() < 0.9 ? "GET" : "POST", p, s, (s == 304 ? 0 : 200 + int(rand() * 40000)), u;
  }
}' >"$out/access.log"

ls -l "$out"
