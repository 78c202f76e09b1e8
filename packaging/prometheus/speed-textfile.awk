# The awk side of speed-textfile, for any POSIX awk. Two steps, chosen with
# -v mode=...: "name" prints the file name's host part and the URL as
# labelled, "metrics" reads speed's output and prints the file. The URL and
# the run's outcome come from the environment (SPEED_TEXTFILE_*). Text is
# handled as bytes: the script runs it under LC_ALL=C, so that every awk
# counts and cuts alike.
BEGIN {
    for (i = 1; i < 256; i++)
        ord[sprintf("%c", i)] = i
    splitUrl(ENVIRON["SPEED_TEXTFILE_URL"])
    if (mode == "name") {
        print fileStem(host)
        print label
        exit
    }
    startLine = "Starting to download file...."
    failureLabel = "Error reading Web resource:  "
    missingScheme = "the address needs http:// or https:// in front: "
}

# The URL as the label shows it: the user information removed (up to the last
# "@" of the authority, which ends at the first "/", "?" or "#", as URL
# parsers read it) and every byte outside printable ASCII percent-encoded.
# Sets label, host and userinfo.
function splitUrl(raw,    start, schemeEnd, rest, authorityEnd, authority, at) {
    start = 1
    schemeEnd = index(raw, "://")
    if (schemeEnd > 0 && substr(raw, 1, schemeEnd - 1) !~ /[\/?#]/)
        start = schemeEnd + 3
    else if (substr(raw, 1, 2) == "//")
        start = 3
    rest = substr(raw, start)
    authorityEnd = match(rest, /[\/?#]/)
    authority = authorityEnd ? substr(rest, 1, authorityEnd - 1) : rest
    userinfo = ""
    at = lastIndex(authority, "@")
    if (at > 0) {
        userinfo = substr(authority, 1, at - 1)
        authority = substr(authority, at + 1)
    }
    host = authority
    label = percentEncoded(substr(raw, 1, start - 1) authority (authorityEnd ? substr(rest, authorityEnd) : ""))
}

function lastIndex(text, part,    found, at) {
    found = 0
    while ((at = index(substr(text, found + 1), part)) > 0)
        found += at
    return found
}

function percentEncoded(text,    out, i, b) {
    out = ""
    for (i = 1; i <= length(text); i++) {
        b = ord[substr(text, i, 1)]
        out = out (b > 32 && b < 127 ? substr(text, i, 1) : sprintf("%%%02X", b))
    }
    return out
}

# Letters, digits, "." and "-" of the host; "_" for anything else.
function fileStem(name,    out, i, c) {
    out = ""
    for (i = 1; i <= length(name) && i <= 64; i++) {
        c = substr(name, i, 1)
        out = out (c ~ /[A-Za-z0-9.-]/ ? c : "_")
    }
    return out
}

# Bytes of the valid UTF-8 character other than a C1 control that starts at
# i, or 0.
function utf8Length(text, i,    b, count, low, high, k, c) {
    b = ord[substr(text, i, 1)]
    if (b >= 194 && b <= 223) count = 2
    else if (b >= 224 && b <= 239) count = 3
    else if (b >= 240 && b <= 244) count = 4
    else return 0
    low = b == 194 ? 160 : b == 224 ? 160 : b == 240 ? 144 : 128
    high = b == 237 ? 159 : b == 244 ? 143 : 191
    for (k = 1; k < count; k++) {
        c = ord[substr(text, i + k, 1)]
        if (c < low || c > high) return 0
        low = 128
        high = 191
    }
    return count
}

# Text fit for a label value: valid UTF-8 without controls but tab (any other
# byte written as \xNN, as speed writes it), at most limit bytes, cut between
# characters and ended with "..." where cut.
function labelText(text, limit,    pieces, count, total, i, n, b, out) {
    count = total = 0
    for (i = 1; i <= length(text); i += n) {
        b = ord[substr(text, i, 1)]
        n = b < 128 ? 1 : utf8Length(text, i)
        if (n > 1 || b == 9 || (b >= 32 && b < 127))
            pieces[++count] = substr(text, i, n)
        else {
            pieces[++count] = sprintf("\\x%02x", b)
            n = 1
        }
        total += length(pieces[count])
    }
    out = ""
    for (i = 1; i <= count; i++) {
        if (total > limit && length(out) + length(pieces[i]) > limit - 3)
            return out "..."
        out = out pieces[i]
    }
    return out
}

# A label value as the exposition format writes it.
function escaped(text,    out, i, c) {
    out = ""
    for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        out = out (c == "\\" ? "\\\\" : c == "\"" ? "\\\"" : c == "\n" ? "\\n" : c)
    }
    return out
}

function replaced(text, part, by,    out, at) {
    out = ""
    while (part != "" && (at = index(text, part)) > 0) {
        out = out substr(text, 1, at - 1) by
        text = substr(text, at + length(part))
    }
    return out text
}

function padded(digits, width) {
    while (length(digits) < width) digits = "0" digits
    return digits
}

function filled(digits, width) {
    while (length(digits) < width) digits = digits "0"
    return digits
}

# "0." and the nine digits of nanoseconds, without trailing zeros.
function belowOneSecond(nanoseconds) {
    sub(/0+$/, "", nanoseconds)
    return nanoseconds == "" ? "0" : "0." nanoseconds
}

# Seconds, as exact decimal text, of a duration in the text form the report
# prints: 999ns, 1.5µs, 312.456789ms, 8.5s, 1m0s, 25h1m1.001s. "" for any
# other text.
function seconds(text,    parts, whole, total, at) {
    if (text ~ /^[0-9][0-9]?[0-9]?ns$/)
        return belowOneSecond("000000" padded(substr(text, 1, length(text) - 2), 3))
    if (text ~ /^[0-9][0-9]?[0-9]?(\.[0-9][0-9]?[0-9]?)?\302\265s$/) {
        split(substr(text, 1, length(text) - 3), parts, ".")
        return belowOneSecond("000" padded(parts[1], 3) filled(parts[2], 3))
    }
    if (text ~ /^[0-9][0-9]?[0-9]?(\.[0-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)?ms$/) {
        split(substr(text, 1, length(text) - 2), parts, ".")
        return belowOneSecond(padded(parts[1], 3) filled(parts[2], 6))
    }
    if (text !~ /^([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)?s$/)
        return ""
    split(substr(text, 1, length(text) - 1), parts, ".")
    whole = parts[2]
    sub(/0+$/, "", whole)
    total = 0
    text = parts[1]
    if ((at = index(text, "h")) > 0) {
        total = substr(text, 1, at - 1) * 3600
        text = substr(text, at + 1)
    }
    if ((at = index(text, "m")) > 0) {
        total += substr(text, 1, at - 1) * 60
        text = substr(text, at + 1)
    }
    return sprintf("%.0f", total + text) (whole == "" ? "" : "." whole)
}

# The single-precision value nearest x > 0, ties to even. The report prints
# its figures as the shortest digits that read back to their single-precision
# value, so this gives that value back exactly.
function single(x,    e, m, r) {
    if (x <= 0)
        return 0
    e = 0
    for (m = x; m >= 2; e++) m /= 2
    for (; m < 1; e--) m *= 2
    m *= 8388608
    r = int(m)
    if (m - r > 0.5 || (m - r == 0.5 && r % 2 == 1)) r++
    for (e -= 23; e > 0; e--) r *= 2
    for (; e < 0; e++) r /= 2
    return r
}

function figure(text) {
    return text ~ /^[0-9]+(\.[0-9]+)?(e[-+][0-9][0-9])?$/
}

function gauge(name, help, labels, value) {
    printf "# HELP %s %s\n# TYPE %s gauge\n%s{%s} %s\n", name, help, name, name, labels, value
}

NR == 1 { first = $0 }

NR > 1 && index($0, "Time for connection:  ") == 1 { connection = seconds(substr($0, 23)) }
NR > 1 && index($0, "Time to get file:  ") == 1 { transfer = seconds(substr($0, 20)) }
NR > 1 && index($0, "Total data downloaded:  ") == 1 && NF == 5 && $5 == "KiloBytes" && figure($4) {
    bytes = sprintf("%.0f", single($4 + 0) * 1024)
}
NR > 1 && NF == 5 && $2 == "Mega-Bits/second" && $3 == "or" && $5 == "Mega-Bytes/second" {
    if ($1 == "+Inf")
        rate = "+Inf"
    else if (figure($1))
        rate = sprintf("%.17g", single($1 + 0) * 1048576)
}

END {
    if (mode != "metrics")
        exit
    failed = 1
    if (ENVIRON["SPEED_TEXTFILE_MISSING"] != "")
        reason = "speed was not found on PATH"
    else if (ENVIRON["SPEED_TEXTFILE_STOPPED"] != "")
        reason = "stopped before the run ended"
    else if (first == startLine && NR == 1)
        reason = "no report: the body was empty or broke off"
    else if (first == startLine) {
        if (connection != "" && transfer != "" && bytes != "" && rate != "")
            failed = 0
        else
            reason = "the report could not be read"
    } else if (index(first, failureLabel) == 1)
        reason = substr(first, length(failureLabel) + 1)
    else if (first != "")
        reason = "unexpected output from speed: " first
    else {
        reason = "speed exited with status " ENVIRON["SPEED_TEXTFILE_STATUS"] " and printed nothing"
        if ((getline line < ENVIRON["SPEED_TEXTFILE_ERRORS"]) > 0)
            reason = "speed exited with status " ENVIRON["SPEED_TEXTFILE_STATUS"] ": " line
    }
    # curl says how long a refused connection took: without that figure the
    # label stays the same from one failed run to the next.
    sub(/ after [0-9]+ ms: /, ": ", reason)
    # The one reason that quotes the address as given; its user information
    # goes, as it does from the url label.
    if (userinfo != "") {
        if (index(reason, missingScheme) == 1)
            reason = missingScheme "\"" label "\""
        reason = replaced(reason, userinfo "@", "")
    }

    url = "url=\"" escaped(label) "\""
    gauge("speed_download_success",
          "Whether the last run of speed for this URL gave a report (1) or failed (0); on failure the reason label holds the failure text.",
          url (failed ? ",reason=\"" escaped(labelText(reason, 200)) "\"" : ""), failed ? 0 : 1)
    gauge("speed_last_run_timestamp_seconds",
          "When the last run of speed for this URL ended, in seconds since the Unix epoch.",
          url, ENVIRON["SPEED_TEXTFILE_NOW"])
    if (failed)
        exit
    gauge("speed_connection_duration_seconds",
          "Time for connection of the last report: from just before the request until the response head was in.",
          url, connection)
    gauge("speed_transfer_duration_seconds",
          "Time to get file of the last report: reading the body.",
          url, transfer)
    gauge("speed_downloaded_bytes",
          "Body bytes read in the last report, after gzip decoding: its KiloBytes figure times 1024, exact up to 16 MiB and rounded to 24 significant bits above, as the report rounds it.",
          url, bytes)
    gauge("speed_download_rate_bits_per_second",
          "Download rate of the last report in bits per second: its Mega-Bits/second figure, counted in 2^20 bits and whole milliseconds of the transfer time, times 1048576; +Inf for a body read in under 1 ms.",
          url, rate)
}
