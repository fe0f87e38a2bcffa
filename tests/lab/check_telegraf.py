#!/usr/bin/env python3
"""docs/telegraf-q417.conf: the TOML parses (Telegraf itself is no Debian
package here), its mqtt_consumer inputs subscribe to the topics the loggers
publish, at QoS 1 on a persistent session, and its Starlark processor (run
here as the Python it is a subset of) puts each record at its run's start
plus t_s, for single records and batched ones alike."""
import datetime
import sys
import tomllib

conf = tomllib.load(open(sys.argv[1], "rb"))
inputs = conf["inputs"]["mqtt_consumer"]
by_name = {i["name_override"]: i for i in inputs}
records, meta = by_name["q417"], by_name["q417_meta"]


def matches(filter_, topic):
    f, t = filter_.split("/"), topic.split("/")
    return len(f) == len(t) and all(a in ("+", b) for a, b in zip(f, t))


# q417cli --mqtt mqtt://broker/lab/q417/ttyUSB0 publishes to these topics.
assert any(matches(f, "lab/q417/ttyUSB0/records") for f in records["topics"]), records
assert any(matches(f, "lab/q417/ttyUSB0/meta") for f in meta["topics"]), meta
assert not any(matches(f, "lab/q417/ttyUSB0/status") for f in records["topics"])
assert records["qos"] == 1 and records["persistent_session"] is True and records["client_id"]
assert records["data_format"] == "json"  # an object, or an array of objects
assert "start" in meta["json_string_fields"]
assert records["topic_parsing"][0]["tags"] == "_/_/port/_"
assert conf["outputs"]["influxdb_v2"][0]["bucket"]

# The processor's script, with Telegraf's time module and metrics stood in.
script = conf["processors"]["starlark"][0]["source"]


class Time:
    @staticmethod
    def parse_time(text, format):
        assert format == "2006-01-02T15:04:05.000Z07:00"
        t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc)

        class T:
            unix_nano = int(t.timestamp()) * 1000000000 + t.microsecond * 1000

        return T


class Metric:
    def __init__(self, name, tags, fields, time=0):
        self.name, self.tags, self.fields, self.time = name, tags, fields, time


env = {"load": lambda *a: None, "time": Time, "state": {}}
exec(compile(script, "starlark", "exec"), env)
apply = env["apply"]
start_ns = 1798254900 * 1000000000 + 125000000  # 2026-12-26T03:15:00.125Z
m = apply(Metric("q417_meta", {"port": "ttyUSB0"}, {"start": "2026-12-26T03:15:00.125Z"}, 7))
assert m is not None and m.time == 7
# Two records of one batch, received at the same moment.
a = apply(Metric("q417", {"port": "ttyUSB0"}, {"index": 4, "t_s": 2.0}, 99))
b = apply(Metric("q417", {"port": "ttyUSB0"}, {"index": 5, "t_s": 2.5}, 99))
assert (a.time, b.time) == (start_ns + 2000000000, start_ns + 2500000000), (a.time, b.time)
# Another port's run is not mixed in; without metadata a record keeps its time.
c = apply(Metric("q417", {"port": "ttyUSB1"}, {"index": 0, "t_s": 0.0}, 42))
assert c.time == 42
print("telegraf-q417.conf: parses; topics, QoS, session and the record times check out")
