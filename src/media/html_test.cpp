/*
 * Feeds small pages through the tokenizer and compares the whole token stream with an expected
 * line of text. The dump helper calls next() until it returns nullopt, so token order, splits
 * between text tokens and dropped tags all show up in the comparison. The last test mostly calls
 * decodeReferences directly, then goes through the tokenizer once to tie the two together.
 */
#include "media/html.h"

#include <gtest/gtest.h>

namespace nolt::media {
namespace {

using namespace std::string_literals;

// Tokens as one line each: S:name[a=v,...]/ E:name T:text C:comment D:doctype
std::string dump(std::string_view html) {
  std::string out;
  HtmlTokenizer t(html);
  while (auto tok = t.next()) {
    // Each token adds at least its two-character prefix, so out is empty only before the first
    // one.
    if (!out.empty()) out += ' ';
    switch (tok->kind) {
      case HtmlTokenKind::Text:
        out += "T:" + tok->data;
        break;
      case HtmlTokenKind::Comment:
        out += "C:" + tok->data;
        break;
      case HtmlTokenKind::Doctype:
        out += "D:" + tok->data;
        break;
      case HtmlTokenKind::EndTag:
        out += "E:" + tok->data;
        break;
      case HtmlTokenKind::StartTag:
        out += "S:" + tok->data;
        if (!tok->attributes.empty()) {
          out += '[';
          for (std::size_t i = 0; i < tok->attributes.size(); ++i)
            out += (i ? "," : "") + tok->attributes[i].name + "=" + tok->attributes[i].value;
          out += ']';
        }
        // The slash stands outside the brackets, which tells a self-closing tag from a slash in an
        // unquoted value: <img src=a/ > gives S:img[src=a/].
        if (tok->selfClosing) out += '/';
        break;
    }
  }
  return out;
}

TEST(HtmlTokenizer, TagsAndAttributes) {
  // The s suffix on the last input keeps the bytes after its NUL; a plain literal would end there.
  // Two blanks before T:c come from the text's own trailing space plus the separator, as </>
  // yields no token but still splits the text.
  const std::pair<std::string, std::string> cases[] = {
      {"<META Name=\"A\" CONTENT='x &amp; y'>", "S:meta[name=A,content=x & y]"},
      {"<a x=1 X=2 y>", "S:a[x=1,y=]"},
      {"<br/><img src=a/ >", "S:br/ S:img[src=a/]"},
      {"<meta name = 'og:title'content=\"t\"/>", "S:meta[name=og:title,content=t]/"},
      {"<a =b c>", "S:a[=b=,c=]"},
      {"<p class=\"a>b\">x</P >", "S:p[class=a>b] T:x E:p"},
      {"a < b <3 </>c", "T:a < b <3  T:c"},
      {"<meta name=x", ""},
      {"<meta name='x>", ""},
      {"x</", "T:x T:</"},
      {"<!DOCTYPE html><!-- c --><!--><!---><!-- a --!><?xml v?></ x>",
       "D:DOCTYPE html C: c  C: C: C: a  C:?xml v? C: x"},
      {"<!-- open", "C: open"},
      {"a\r\nb\rc\0d"s, "T:a\nb\nc\uFFFDd"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(dump(html), want) << html;
}

TEST(HtmlTokenizer, RawTextAndRcdata) {
  // Title and textarea decode references while script and style keep &amp; as written. An end tag
  // must match the whole name, so </titlex> stays text, and <title/> still opens a title despite
  // its slash.
  const std::pair<std::string, std::string> cases[] = {
      {"<title>a <b> &lt;<!-- x --></title>", "S:title T:a <b> <<!-- x --> E:title"},
      {"<title/>t</TITLE\n>", "S:title/ T:t E:title"},
      {"<title>a</titlex></title>", "S:title T:a</titlex> E:title"},
      {"<script>if (a<b) \"<meta x>\" &amp;</script >", "S:script T:if (a<b) \"<meta x>\" &amp; E:script"},
      {"<style>p{}</style><meta a=b>", "S:style T:p{} E:style S:meta[a=b]"},
      {"<script>never closed <meta a=b>", "S:script T:never closed <meta a=b>"},
      {"<textarea><b>&amp;</textarea>", "S:textarea T:<b>& E:textarea"},
      {"<plaintext></plaintext><b>", "S:plaintext T:</plaintext><b>"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(dump(html), want) << html;
}

TEST(HtmlTokenizer, CharacterReferences) {
  // The longest known name wins: &notin; is one sign, while &notit; falls back to &not and leaves
  // "it;". Number 1114112 is one past the last code point, and 99999999999 does not fit 32 bits;
  // both must give U+FFFD.
  const std::pair<std::string, std::string> text[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&notin; &notit; &not", "∉ ¬it; ¬"},
      {"&amp &AMP; &ampx", "& & &x"},
      {"&zzz; &; & x &#; &#x;", "&zzz; &; & x &#; &#x;"},
      {"&#65;&#x42;&#X43 &#0;&#x80;&#x81;&#xD800;&#1114112;&#99999999999;", "ABC \uFFFD€\u0081\uFFFD\uFFFD\uFFFD"},
      {"&CounterClockwiseContourIntegral;&NotNestedGreaterGreater;", "∳⪢̸"},
      {"&ThickSpace;", "\u205F\u200A"},
  };
  for (const auto& [in, want] : text) EXPECT_EQ(decodeReferences(in, false), want) << in;
  // In attribute values a legacy name without ';' before '=' or an alphanumeric stays as written.
  EXPECT_EQ(decodeReferences("?a=1&copy=2&amp=3&ampx&amp;&copy;", true), "?a=1&copy=2&amp=3&ampx&©");
  // Shows that the tokenizer decodes values by the attribute rule: &not=1 stays, while the final
  // &not has nothing after it and is decoded.
  EXPECT_EQ(dump("<a href='?x&not=1&not;&not'>"), "S:a[href=?x&not=1¬¬]");
}

}  // namespace
}  // namespace nolt::media
