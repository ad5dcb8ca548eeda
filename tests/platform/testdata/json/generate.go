// Writes golden vectors for the JSON codec from Go's standard library.
// Run from this folder with TZ=UTC: go run generate.go
package main

import (
	"encoding/json"
	"math"
	"os"
	"time"
)

type Inner struct {
	Port uint16 `json:"port"`
	Host string `json:"host,omitempty"`
}

type Rule struct {
	Name    string           `json:"name"`
	Port    uint16           `json:"port,omitempty"`
	Tags    []string         `json:"tags"`
	Labels  map[string]int32 `json:"labels,omitempty"`
	Inner   Inner            `json:"inner"`
	Next    *Inner           `json:"next"`
	Enabled bool             `json:"enabled,omitempty"`
	Ratio   float64          `json:"ratio"`
	Size    int64            `json:"size,omitempty"`
	Small   int8             `json:"small,omitempty"`
	Count   uint64           `json:"count,omitempty"`
	Created time.Time        `json:"created"`
	Uptime  time.Duration    `json:"uptime"`
}

// The record both sides fill the same way.
func filled() Rule {
	return Rule{
		Name:    "<a&b> \u2028\u2029 \"q\" \\ \n\r\t \x01\x7f \xff\xc3 é日 \U0001F600",
		Port:    8080,
		Tags:    []string{"x", ""},
		Labels:  map[string]int32{"b": 2, "a": -1, "<": 0},
		Inner:   Inner{Port: 22},
		Next:    &Inner{Port: 443, Host: "h"},
		Enabled: true,
		Ratio:   0.1,
		Size:    -9223372036854775808,
		Small:   -128,
		Count:   18446744073709551615,
		Created: time.Date(2024, 5, 1, 10, 20, 30, 500000000, time.FixedZone("", 7200)),
		Uptime:  90 * time.Second,
	}
}

func compact(v interface{}) string {
	b, err := json.Marshal(v)
	if err != nil {
		return "ERROR " + err.Error()
	}
	return string(b)
}

func main() {
	type encodeCase struct {
		Name    string `json:"name"`
		Compact string `json:"compact"`
		Indent  string `json:"indent"`
	}
	var enc []encodeCase
	for _, c := range []struct {
		name string
		v    Rule
	}{{"zero", Rule{}}, {"filled", filled()}} {
		ind, _ := json.MarshalIndent(c.v, "", "\t")
		enc = append(enc, encodeCase{c.name, compact(c.v), string(ind)})
	}

	floats := []float64{0, math.Copysign(0, -1), 1, -1, 0.1, 1.5, 100, 1e20, 1e21, 1.5e21, 1e-6, 9.99e-7, 1e-7, 123456789.125,
		5e-324, math.MaxFloat64, 3.0000000000000004, 1.0 / 3, 2.5e-10, 12345678901234567890}
	floats32 := []float32{0.1, 1e21, 1e-7, 3.4028235e38, 16777216, 0.3333333}

	type decodeCase struct {
		Input  string `json:"input"`
		Base   bool   `json:"base"`
		Output string `json:"output"`
		Error  string `json:"error,omitempty"`
	}
	inputs := []string{
		`{"name":"a","port":65536}`, `{"port":1.5}`, `{"size":1e2}`, `{"NAME":"x","Port":7,"TAGS":["q"],"inNer":{"PORT":3}}`,
		`{"name":null,"port":null,"tags":null,"labels":null,"next":null,"inner":null,"created":null,"uptime":null,"enabled":null}`,
		`{"unknown":{"deep":[1,2]},"name":"u"}`, `{"inner":{"port":70000}}`, `{"next":{"port":-1}}`, `{"inner":"x"}`,
		`{"tags":"x"}`, `{"tags":[1,"ok"]}`, `{"name":5}`, `{"enabled":"yes"}`, `{"labels":{"a":"x"}}`, `{"labels":{"c":3}}`,
		`{"small":-129}`, `{"small":-128}`, `{"count":-1}`, `{"count":18446744073709551615}`, `{"count":18446744073709551616}`,
		`{"size":9223372036854775808}`, `{"size":-9223372036854775808}`, `{"created":"2024-05-01T10:20:30.5+02:00"}`,
		`{"created":"2024-05-01T10:20:30Z"}`, `{"created":"bad"}`, `{"created":5}`, `{"uptime":1500000000}`, `{"uptime":"1s"}`,
		`{"ratio":1e400}`, `{"ratio":-2.5e-3}`, `{"ratio":"1"}`, `{"next":{"host":"other"}}`, `{"name":"\u00e9\ud83d\ude00\n\"\\\/"}`,
		`{"name":"a","name":"b"}`, `{"port":"80","name":"after"}`, ` {"name":"spaces"} `, `"str"`, `[1]`, `5`, `null`, `true`,
		``, `{`, `{"name":}`, `{"name" "x"}`, `{"tags":[1,]}`, `{"name":"a"}x`, `tru`, `{"name":"a"`, `nul`, `{"name":"a",}`,
		`{name:"a"}`, `{"name":"a\x"}`, `{"port":01}`, `{"port":-}`, `[`, `{"tags":["a" "b"]}`,
		`-`, `1.`, `1e+`, `"\u12"`, "\"a\nb\"", `{"name":"\ud83d"}`, `{"name":"\ud83dx\udc00"}`, `{"name":"\ud83d\ud83d\ude00"}`,
		`{"name":"\u00E9\u0000"}`, `{"port":1E1}`, `{"ratio":-0.0e-0}`, `{"count":-0}`, `[[[]]]`, "{\"tags\":[\"a\"]\t,\r\n\"port\":2}",
	}
	var dec []decodeCase
	for _, base := range []bool{false, true} {
		for _, in := range inputs {
			var r Rule
			if base {
				r = filled()
			}
			err := json.Unmarshal([]byte(in), &r)
			c := decodeCase{Input: in, Base: base, Output: compact(r)}
			if err != nil {
				c.Error = err.Error()
			}
			dec = append(dec, c)
		}
	}

	out := map[string]interface{}{
		"encode":   enc,
		"floats":   compact(floats),
		"floats32": compact(floats32),
		"decode":   dec,
	}
	b, _ := json.MarshalIndent(out, "", " ")
	os.WriteFile("golden.json", append(b, '\n'), 0644)
}
