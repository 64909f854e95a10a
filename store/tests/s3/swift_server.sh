#!/usr/bin/env bash
# Starts or stops a one-node OpenStack Swift with the S3 API (s3api + tempauth) on 127.0.0.1,
# the real S3 server of the store's tests. Debian 12 packages: swift swift-proxy swift-account
# swift-container swift-object (installed by scripts/deps).
#
#   swift_server.sh start DIR [PROXY_PORT]   writes config, rings and empty data under DIR, starts
#                                            the four servers, waits until they serve S3; prints the
#                                            endpoint and writes it to DIR/endpoint
#   swift_server.sh stop DIR                 stops the servers started under DIR, drops their data
#
# Without PROXY_PORT (or with "auto") four free consecutive ports are picked at random, so that
# several builds can run their suites at once.
# S3 access: endpoint http://127.0.0.1:PROXY_PORT, access key "test:tester", secret "testing",
# region us-east-1. The object, container and account servers listen on PROXY_PORT+1..+3.
# Bucket listings come in pages of 20 keys, so that the tests' listings take several pages.
set -euo pipefail
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

cmd=${1:?usage: swift_server.sh start|stop DIR [PROXY_PORT]}
dir=${2:?usage: swift_server.sh start|stop DIR [PROXY_PORT]}

stop() {
  local pids=() f p
  for f in "$dir"/run/*.pid; do
    [ -e "$f" ] || continue
    pids+=("$(cat "$f")")
    rm -f "$f"
  done
  if [ ${#pids[@]} -gt 0 ]; then
    # Each server leads a process group of its own (setsid) with its workers in it.
    for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done
    for _ in $(seq 1 50); do
      alive=
      for p in "${pids[@]}"; do kill -0 -- "-$p" 2>/dev/null && alive=1; done
      [ -n "$alive" ] || break
      sleep 0.1
    done
    for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; done
  fi
  rm -rf "$dir/srv" "$dir/endpoint"
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi
[ "$cmd" = start ] || { echo "unknown command: $cmd" >&2; exit 2; }

proxy=${3:-auto}
if [ "$proxy" = auto ]; then
  proxy=$(python3 - <<'PY'
import random, socket
def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(200):
    p = 20000 + random.randrange(2500) * 4
    if all(free(p + k) for k in range(4)):
        print(p)
        break
PY
)
  [ -n "$proxy" ] || { echo "swift_server.sh: no four free ports found" >&2; exit 1; }
fi
object=$((proxy + 1)); container=$((proxy + 2)); account=$((proxy + 3))
for tool in swift-ring-builder swift-proxy-server swift-object-server swift-container-server swift-account-server; do
  command -v "$tool" >/dev/null || { echo "swift_server.sh: $tool is missing (apt-get install swift swift-proxy swift-account swift-container swift-object)" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stop  # servers left by an earlier run in DIR, and their data
mkdir -p "$dir"/etc "$dir"/srv/d1 "$dir"/run "$dir"/log "$dir"/cache
# The object server keeps metadata in user extended attributes.
if ! python3 -c "import os,sys; os.setxattr(sys.argv[1], 'user.zarn', b'1')" "$dir/srv/d1" 2>/dev/null; then
  echo "swift_server.sh: $dir does not support user extended attributes" >&2; exit 1
fi
user=$(id -un)

cat > "$dir/etc/swift.conf" <<CONF
[swift-hash]
swift_hash_path_suffix = zarn-test
swift_hash_path_prefix = zarn-test
[storage-policy:0]
name = Policy-0
default = yes
CONF

common() {
  cat <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $1
workers = 1
user = $user
swift_dir = $dir/etc
devices = $dir/srv
mount_check = false
log_facility = LOG_LOCAL0
log_level = WARNING
CONF
}

{ common "$account"; cat <<CONF
[pipeline:main]
pipeline = account-server
[app:account-server]
use = egg:swift#account
[account-replicator]
[account-auditor]
[account-reaper]
CONF
} > "$dir/etc/account-server.conf"

{ common "$container"; cat <<CONF
[pipeline:main]
pipeline = container-server
[app:container-server]
use = egg:swift#container
[container-replicator]
[container-updater]
[container-auditor]
[container-sync]
CONF
} > "$dir/etc/container-server.conf"

{ common "$object"; cat <<CONF
[pipeline:main]
pipeline = object-server
[app:object-server]
use = egg:swift#object
[object-replicator]
[object-updater]
[object-auditor]
CONF
} > "$dir/etc/object-server.conf"

{ common "$proxy"; cat <<CONF
[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:cache]
use = egg:swift#memcache
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
max_bucket_listing = 20
# Names beyond S3's own rules (upper case, "_"), as S3-compatible servers take them.
dns_compliant_bucket_names = false
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
CONF
} > "$dir/etc/proxy-server.conf"

(
  cd "$dir/etc"
  for spec in "account:$account" "container:$container" "object:$object"; do
    ring=${spec%%:*}; port=${spec##*:}
    rm -f "$ring.builder" "$ring.ring.gz"
    swift-ring-builder "$ring.builder" create 4 1 1 >/dev/null
    swift-ring-builder "$ring.builder" add "r1z1-127.0.0.1:$port/d1" 100 >/dev/null
    swift-ring-builder "$ring.builder" rebalance >/dev/null || true
  done
)

for server in account container object proxy; do
  setsid "swift-$server-server" "$dir/etc/$server-server.conf" \
    >"$dir/log/$server.log" 2>&1 < /dev/null &
  echo $! > "$dir/run/$server.pid"
done

# Up to a minute: the servers start slowly on a busy machine. A server that exits ends the wait.
# The proxy answers /healthcheck before the account, container and object servers behind it
# serve, and until they do it answers S3 requests with 503; so the server counts as started only
# once it has served real S3 requests that reach all three: a bucket made, a missing key looked
# up (404) and the bucket deleted, signed by botocore with one attempt each.
if python3 - "$proxy" "$dir"/run/*.pid <<'PY'
import os, sys, time, urllib.request
port, pidfiles = sys.argv[1], sys.argv[2:]
pids = [int(open(f).read()) for f in pidfiles]
deadline = time.time() + 60
last = "no answer"

def servers_alive():
    for pid in pids:
        try:
            os.kill(pid, 0)
        except OSError:
            return False
    return True

def wait(step):
    global last
    while time.time() < deadline:
        if not servers_alive():
            print("swift_server.sh: a server exited", file=sys.stderr)
            sys.exit(1)
        try:
            step()
            return
        except Exception as e:
            last = "%s: %s" % (step.__name__, e)
            time.sleep(0.2)
    print("swift_server.sh: not serving after 60 s (last: %s)" % last, file=sys.stderr)
    sys.exit(1)

def healthcheck():
    urllib.request.urlopen("http://127.0.0.1:%s/healthcheck" % port, timeout=1).read()

wait(healthcheck)

import botocore.session
from botocore.config import Config
from botocore.exceptions import ClientError
s3 = botocore.session.Session().create_client(
    "s3", endpoint_url="http://127.0.0.1:%s" % port, region_name="us-east-1",
    aws_access_key_id="test:tester", aws_secret_access_key="testing",
    config=Config(retries={"total_max_attempts": 1}, connect_timeout=2, read_timeout=10,
                  s3={"addressing_style": "path"}))
bucket = "zarn-swift-ready"

def bucket_made():
    try:
        s3.create_bucket(Bucket=bucket)
    except ClientError as e:
        if e.response["Error"]["Code"] != "BucketAlreadyOwnedByYou":
            raise

def missing_key_not_found():
    try:
        s3.head_object(Bucket=bucket, Key="missing")
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 404:
            return
        raise
    raise RuntimeError("a key never written was found")

def bucket_deleted():
    s3.delete_bucket(Bucket=bucket)

for step in (bucket_made, missing_key_not_found, bucket_deleted):
    wait(step)
sys.exit(0)
PY
then
  echo "http://127.0.0.1:$proxy" > "$dir/endpoint"
  cat "$dir/endpoint"
  exit 0
fi
echo "swift_server.sh: the server did not serve S3 requests; logs in $dir/log" >&2
for f in "$dir"/log/*.log; do echo "== $f" >&2; tail -n 20 "$f" >&2; done
stop
exit 1
