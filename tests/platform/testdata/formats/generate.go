// Writes golden vectors for the text formats from Go's standard library.
// Run from this folder with TZ=UTC: go run generate.go
package main

import (
	"encoding/hex"
	"encoding/json"
	"math"
	"os"
	"strconv"
	"time"
)

func write(name string, v interface{}) {
	b, err := json.MarshalIndent(v, "", " ")
	if err != nil {
		panic(err)
	}
	os.WriteFile(name, append(b, '\n'), 0644)
}

func main() {
	// durations
	type dcase struct {
		Ns   int64  `json:"ns"`
		Text string `json:"text"`
	}
	var ds []dcase
	for _, n := range []int64{0, 1, -1, 999, 1000, 1001, 1500, 999999, 1000000, 1000001, 12000000, 999999999,
		1000000000, 1500000000, -1500000000, 59999999999, 60000000000, 90000000000, 3599999999999, 3600000000000,
		7200000000000, 3661000000001, 100 * 3600000000000, math.MaxInt64, math.MinInt64, 1234567890123456} {
		ds = append(ds, dcase{n, time.Duration(n).String()})
	}
	write("durations.json", ds)

	// quoting
	type qcase struct {
		In  string `json:"in"` // hex
		Out string `json:"out"`
	}
	var qs []qcase
	for _, s := range []string{"", "abc", "a\"b\\c'd", "\a\b\f\n\r\t\v", "\x00\x1f\x7f", "é日本", "\xff", "a\xc3", "\xed\xa0\x80",
		"\u00a0", "\u2028", "\U0001F600", "\U000E0001", "\ufeff", "\u00ad", "\xc0\x80", "\xf4\x90\x80\x80", "e\u0301",
		"\ue000", "\u0378", " ~", "\u3000", "\U0010FFFF", "\xf0\x9f\x98", "\u200b"} {
		qs = append(qs, qcase{hex.EncodeToString([]byte(s)), strconv.Quote(s)})
	}
	write("quote.json", qs)

	// time formatting
	type tcase struct {
		Unix   int64  `json:"unix"`
		Nsec   int64  `json:"nsec"`
		Offset int    `json:"offset"`
		Zone   string `json:"zone"`
		Layout string `json:"layout"`
		Out    string `json:"out"`
	}
	layouts := []string{time.RFC3339, time.RFC3339Nano, "Mon, 02 Jan 2006 15:04:05 GMT", time.RFC1123, "2006/01/02 15:04:05",
		"2006-01-02 15:04:05.999999999 -0700 MST", "Jan _2 15:04:05.000", "3:04PM 03 pm", "Monday, January 2, 2006",
		"06 002 __2 _2 2 1 01", "-07 -0700 -07:00 -07:00:00 -070000", "Z07 Z0700 Z070000 Z07:00:00", "5.000000 ,999 .9 .00 05,0",
		"_2006 Jan Janx Mon Monx 4 5", time.Kitchen}
	instants := []struct {
		unix, nsec int64
		off        int
		zone       string
	}{
		{1714558830, 500000000, 0, "UTC"},
		{1714558830, 0, 7200, "CEST"},
		{1714558830, 123456789, -12600, ""},
		{1714558830, 100, -18030, "XYZ"},
		{0, 0, 0, "UTC"},
		{-62135596800, 0, 0, "UTC"}, // the zero time
		{951782400, 1000, 3600, "CET"}, // 2000-02-29 01:00 local
		{-61998384000, 0, 0, "UTC"},   // year 5
		{1704067199, 999999999, 0, "UTC"},
		{1703980800, 0, 0, "UTC"}, // 2023-12-31, yday 365
		{1735603200, 0, 0, "UTC"}, // 2024-12-31, yday 366
	}
	var ts []tcase
	for _, in := range instants {
		for _, l := range layouts {
			t := time.Unix(in.unix, in.nsec).In(time.FixedZone(in.zone, in.off))
			ts = append(ts, tcase{in.unix, in.nsec, in.off, in.zone, l, t.Format(l)})
		}
	}
	write("timeformat.json", ts)

	// parsing (run with TZ=UTC)
	type pcase struct {
		Layout string `json:"layout"`
		Value  string `json:"value"`
		Unix   int64  `json:"unix"`
		Nsec   int    `json:"nsec"`
		Offset int    `json:"offset"`
		Error  string `json:"error,omitempty"`
	}
	rfc := time.RFC3339
	jl := `"` + time.RFC3339 + `"`
	pin := []struct{ l, v string }{
		{rfc, "2024-05-01T10:20:30Z"}, {rfc, "2024-05-01T10:20:30.5Z"}, {rfc, "2024-05-01T10:20:30.123456789+02:00"},
		{rfc, "2024-05-01T10:20:30.1234567891Z"}, {rfc, "2024-05-01T10:20:30-05:30"}, {rfc, "0001-01-01T00:00:00Z"},
		{rfc, "2024-05-01 10:20:30Z"}, {rfc, "2024-13-01T10:20:30Z"}, {rfc, "2024-02-30T10:20:30Z"}, {rfc, "2024-05-01T24:00:00Z"},
		{rfc, "2024-05-01T10:60:00Z"}, {rfc, "2024-05-01T10:20:60Z"}, {rfc, "2024-05-01T10:20:30"}, {rfc, "2024-05-01T10:20:30Zjunk"},
		{rfc, "24-05-01T10:20:30Z"}, {rfc, "2024-5-01T10:20:30Z"}, {rfc, "2024-05-01T10:20:30+0200"}, {rfc, ""},
		{rfc, "2024-05-01T10:20:30.Z"}, {rfc, "2024-05-01t10:20:30z"}, {rfc, "2023-02-29T00:00:00Z"},
		{rfc, "2024-02-29T00:00:00Z"}, {rfc, "2024-05-01T10:20:30*02:00"},
		{jl, `"2024-05-01T10:20:30.5Z"`}, {jl, `"abc"`}, {jl, `123`}, {jl, `"2024-05-01T10:20:30Z`},
		{time.RFC3339Nano, "2024-05-01T10:20:30.25Z"}, {time.RFC3339Nano, "2024-05-01T10:20:30Z"},
		{"Mon, 02 Jan 2006 15:04:05 GMT", "Wed, 01 May 2024 10:20:30 GMT"}, {"Mon, 02 Jan 2006 15:04:05 GMT", "wed, 01 may 2024 10:20:30 GMT"},
		{"Mon, 02 Jan 2006 15:04:05 GMT", "Wed, 01 Foo 2024 10:20:30 GMT"}, {time.RFC1123, "Wed, 01 May 2024 10:20:30 UTC"},
		{time.RFC1123, "Wed, 01 May 2024 10:20:30 PDT"}, {"2006/01/02 15:04:05", "2024/05/01 17:03:09"},
		{"3:04PM", "12:30AM"}, {"3:04PM", "12:30PM"}, {"3:04PM", "1:30PM"}, {"Jan _2", "Feb  3"}, {"2006 002", "2024 060"},
		{"2006 002", "2023 366"}, {"2006-01-02T15:04:05.000Z07:00", "2024-05-01T10:20:30.12Z"}, {"2006-01-02T15:04:05.000Z07:00", "2024-05-01T10:20:30.123Z"},
		{"2006-01-02 15:04:05 -0700", "2024-05-01 10:20:30 +0100"}, {"2006-01-02 15:04:05 -07", "2024-05-01 10:20:30 -03"},
		{"06-01-02", "69-01-02"}, {"06-01-02", "68-01-02"}, {"2006-01-02  15", "2024-05-01 10"},
	}
	var ps []pcase
	for _, c := range pin {
		t, err := time.Parse(c.l, c.v)
		p := pcase{Layout: c.l, Value: c.v}
		if err != nil {
			p.Error = err.Error()
		} else {
			_, off := t.Zone()
			p.Unix, p.Nsec, p.Offset = t.Unix(), t.Nanosecond(), off
		}
		ps = append(ps, p)
	}
	write("timeparse.json", ps)
}
