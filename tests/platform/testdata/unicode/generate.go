// Writes golden vectors for the Unicode helpers from Go's standard library.
// Run from this folder: go run generate.go
package main

import (
	"fmt"
	"os"
	"strings"
	"unicode"
)

func main() {
	var b strings.Builder
	// Every rune whose lower case differs: "rune lower" in hexadecimal.
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if l := unicode.ToLower(r); l != r {
			fmt.Fprintf(&b, "%x %x\n", r, l)
		}
	}
	os.WriteFile("lower.txt", []byte(b.String()), 0644)
	b.Reset()
	// Texts and their ToLower(TrimSpace(text)), in hexadecimal: "text|result".
	for _, s := range []string{"\u00a0db.local", "ÜNÏCODE.test", " DB.Local \u3000", "\u0085x\u2028", "İ", "\u212a",
		"\xffA", "ΣΑΣ", "a\u00a0b", "\u2000\u200a", "\xe2\x80", " \xe2\x80\xa8", "ǅ", "Ⅻ"} {
		fmt.Fprintf(&b, "%x|%x\n", s, strings.ToLower(strings.TrimSpace(s)))
	}
	os.WriteFile("texts.txt", []byte(b.String()), 0644)
}
