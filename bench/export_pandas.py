"""The pandas pipeline that bench_export compares the download's export with.

    python3 export_pandas.py DATA_FILE OUT_FILE ZONE

DATA_FILE holds the decoded buckets as bench_export wrote them: a little-endian u64 bucket count,
then per bucket u64 seq, u32 rows, u32 columns, rows int64 timestamps (microseconds since 1970
UTC) and rows x columns int16 values, row-major. The script joins, converts, formats the local time
and writes the CSV table as the download does, and prints the processor seconds that took (loading
the file is not timed).
"""
import sys
import time

import numpy as np
import pandas as pd

FW_NATIVE = ["timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hr", "acc_x_y", "acc_z_bat", "cbt [mC]", "status"]
CSV = ["timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "status", "hr", "ax", "ay", "az", "battery_voltage [mV]",
       "cbt [mC]"]


def load(path):
    raw = open(path, "rb").read()
    count = int(np.frombuffer(raw, "<u8", 1, 0)[0])
    offset = 8
    buckets = []
    for _ in range(count):
        seq = int(np.frombuffer(raw, "<u8", 1, offset)[0])
        rows, columns = (int(v) for v in np.frombuffer(raw, "<u4", 2, offset + 8))
        offset += 16
        ts = np.frombuffer(raw, "<i8", rows, offset).copy()
        offset += 8 * rows
        values = np.frombuffer(raw, "<i2", rows * columns, offset).reshape(rows, columns).copy()
        offset += 2 * rows * columns
        buckets.append((seq, ts, values))
    return buckets


def export(buckets, out, zone):
    frames = []
    for seq, ts, values in sorted(buckets, key=lambda b: b[0]):
        index = pd.DatetimeIndex(pd.to_datetime(ts, unit="us", utc=True), name="time").tz_convert(zone)
        frames.append(pd.DataFrame(values, index=index))
    df = pd.concat(frames)
    micros = (df.index.tz_convert("UTC").tz_localize(None) - pd.Timestamp("1970-01-01")) // pd.Timedelta("1us")
    df.insert(0, "timestamp", np.asarray(micros))
    df.index.name = "time [UTC-OFS=%s]" % df.index[0].strftime("%z")
    df.columns = FW_NATIVE[: len(df.columns)]
    z = df["acc_z_bat"].astype("int32")
    df["battery_voltage [mV]"] = (z & 0xFF) * 10 + 2500
    df["az"] = z // 256  # the arithmetic shift of the signed 16-bit value
    xy = df["acc_x_y"].astype("int32")
    low = xy & 0xFF
    df["ay"] = low.where(low <= 127, low - 256)
    df["ax"] = xy // 256
    df = df.drop(columns=["acc_z_bat", "acc_x_y"])
    df["temp_a0 [mC]"] = df["temp_a0 [mC]"].astype("int32") * 2 + 24536
    for name in ("cbt [mC]", "status"):
        column = df[name].astype("int32")
        df[name] = column.where(column >= 0, column + 65536)
    df = df[CSV]
    name = df.index.name
    df.index = df.index.strftime("%Y-%m-%d %H:%M:%S.%f").str[:22]
    df.index.name = name
    df.to_csv(out, lineterminator="\n")


def main():
    data, out, zone = sys.argv[1:4]
    buckets = load(data)
    start = time.process_time()
    export(buckets, out, zone)
    print("%.6f" % (time.process_time() - start))


if __name__ == "__main__":
    main()
