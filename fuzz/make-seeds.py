#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/seed-*): a few small inputs
each, from the test fixtures and by hand. Crash inputs found later are kept beside them under
their own names and are not touched here."""
import base64
import gzip
import io
import os
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
fixtures = os.path.join(root, "tests", "fixtures", "manifests")


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def fixture(name):
    with open(os.path.join(fixtures, name), "rb") as f:
        return f.read()


# XML parser.
put("xml", "application", fixture("ApplicationInfo.xml"))
put("xml", "mixed", '<?xml version="1.0"?><a x="1" y="&amp;"><!-- c --><name>n</name>'
    '<b><![CDATA[<raw>]]></b><b z="2">t<c/></b></a>')
put("xml", "entity", '<?xml version="1.0"?><!DOCTYPE a [<!ENTITY e "xx">]><a>&e;&e;</a>')

# Property lists.
put("plist", "dict", '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
    '<key>CFBundleShortVersionString</key><string>1.2.3</string><key>n</key><integer>-7</integer>'
    '<key>r</key><real>1.5</real><key>t</key><true/><key>f</key><false/>'
    '<key>d</key><date>2020-01-01T00:00:00Z</date><key>b</key><data>AAEC</data>'
    '<key>a</key><array><string>x</string><dict/></array></dict></plist>\n')
put("plist", "images", '<?xml version="1.0"?><plist version="1.0"><dict><key>images</key><array>'
    '<dict><key>system-entities</key><array><dict><key>mount-point</key><string>/Volumes/X'
    '</string><key>dev-entry</key><string>/dev/disk2s1</string></dict></array></dict></array>'
    '</dict></plist>')


# Zip archives.
def zipped(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.create_system = 3
            info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
put("unzip", "plain", zipped([("app/", b"", 0o40755, S), ("app/bin", b"#!/bin/sh\n" * 20, 0o100755, D),
                              ("app/data.txt", b"data", 0o100644, S)]))
put("unzip", "links", zipped([("f/a.txt", b"a", 0o100644, S), ("f/in", b"a.txt", 0o120777, S),
                              ("f/up", b"../f/a.txt", 0o120777, S), ("out", b"../x", 0o120777, S)]))
put("unzip", "climb", zipped([("../evil", b"x", 0o100644, S), ("/abs", b"y", 0o100644, S),
                              ("a\\..\\..\\b", b"z", 0o100644, S)]))
put("unzip", "appledouble", zipped([("f.txt", b"f", 0o100644, S),
                                    ("__MACOSX/._f.txt", b"\x00\x05\x16\x07\x00\x02\x00\x00"
                                     + b"\x00" * 16 + b"\x00\x00", 0o100644, S)]))

# gzip.
put("gunzip", "one", gzip.compress(b"hello gzip " * 10, mtime=0))
put("gunzip", "two", gzip.compress(b"a", mtime=0) + gzip.compress(b"b" * 100, mtime=0))
put("gunzip", "cut", gzip.compress(b"cut short " * 30, mtime=0)[:-6])

# Numbers.
for i, text in enumerate(["42", "-9223372036854775808", "0x7fffffffffffffff", "1.2.3.4",
                          "  12abc", "99999999999999999999", "10.9.5"]):
    put("numbers", str(i), text)


# Resume files: signature, one 21-byte slot per segment, the header block.
def resume(slots, headers):
    text = "Velmo_Download_001"
    for i, value in enumerate(slots):
        text = text[:18 + 21 * i] + "%20d\n" % value
    block = "<headers>" + "".join("@START@%s{|}%s@END@" % kv for kv in sorted(headers.items()))
    return text + block + "</headers>"


headers = {"DOWNLOAD_START_ADDRESS": "0", "ETAG": '"abc"', "FILE_SIZE": "2500",
           "NO_Of_BYTES_TO_DOWNLOAD": "2500", "SEGMENT_SIZE": "1000", "SERVER_PATH": "pkgs/a.zip"}
put("resume_file", "three", resume([1000, 400, 0], headers))
put("resume_file", "bare", "Velmo_Download_001\n" + "\0" * 42 + "<headers></headers>")

# Response header blocks.
put("http_headers", "range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\n"
    "Content-Length: 10\r\nETag: \"abc\"\r\n\r\n")
put("http_headers", "backoff", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\n\r\n")
put("http_headers", "redirect", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /b\r\n"
    "\r\nHTTP/1.1 429 Too Many\r\nretry-after: 18446744073709551616\r\n\r\n")

# Manifest readers.
put("application_info", "fixture", fixture("ApplicationInfo.xml"))
put("kpsx", "multi", fixture("multi-variant.kpsx"))
put("kpsx", "single", fixture("single-variant.kpsx"))

# Signature files.
signature = base64.b64encode(bytes(range(256)) + bytes(range(128))).decode()
put("sig", "package", '<?xml version="1.0"?><Signature><kpsx><FileName>package.kpsx</FileName>'
    '<FileSize>38</FileSize><CheckSum>%s</CheckSum></kpsx><kpsa><FileName>a.zip</FileName>'
    '<FileSize>0x26</FileSize><CheckSum>%s</CheckSum></kpsa></Signature>' % (signature, signature[:40]))

# Download manager: manifest and validation data, as the CDN fixture publishes them.
put("pdm_manifest", "zip", "<manifest>\n  <version>1.0</version>\n  <asset_list>\n    <asset>\n"
    "      <asset_type>ZIP</asset_type>\n      <sequence_no>1</sequence_no>\n"
    "      <asset_size>2500</asset_size>\n      <asset_rel_path>a.zip</asset_rel_path>\n"
    "      <validation_data_rel_url>validation.xml</validation_data_rel_url>\n"
    "      <actions><action><name>extract</name><type>1</type><sequence_no>1</sequence_no>"
    "</action></actions>\n    </asset>\n  </asset_list>\n</manifest>\n")
put("pdm_manifest", "two", "<manifest><version>2</version><asset_list><asset><asset_type>4"
    "</asset_type><sequence_no>2</sequence_no><asset_size>0x10</asset_size><asset_path>"
    "https://127.0.0.1/x.dmg</asset_path></asset><asset><asset_type>BINARY</asset_type>"
    "</asset></asset_list></manifest>")
put("pdm_validation", "three", "<validationInfo>\n  <segmentSize>1000</segmentSize>\n"
    "  <version>1.0</version>\n  <algorithm>TYPE1</algorithm>\n  <segmentCount>3</segmentCount>\n"
    "  <lastSegmentSize>500</lastSegmentSize>\n  <segments>\n"
    + "".join('    <segment segmentNumber="%d">%s</segment>\n' % (i, "0123456789abcdef" * 2)
              for i in (1, 2, 3))
    + "  </segments>\n</validationInfo>\n")
put("pdm_validation", "one", "<validationInfo><segmentSize>4096</segmentSize><algorithm>TYPE1"
    "</algorithm><segmentCount>1</segmentCount><lastSegmentSize>4096</lastSegmentSize><segments>"
    '<segment segmentNumber="1">c4e6c5b4f4bd1a8e6a1b5c1e9e4f2a33</segment></segments>'
    "</validationInfo>")
