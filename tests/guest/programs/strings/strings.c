/*
 * String handling: lines built from generated words and formatted numbers,
 * then copied, split into tokens, compared, hashed, parsed back, searched
 * and case-changed, all with the program's own small string functions. It
 * prints one checksum line and exits. The same source builds as a host
 * program (guest_strings_native); both print the same line.
 */
#ifdef FARROW_GUEST
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include "../../include/host_twin.h"
#endif

enum { kLines = 1000, kWordsPerLine = 12, kLineBytes = 512, kTokens = 64, kTokenBytes = 32 };

static u32 random_state = 99;
static u32 next_random(void) {
  random_state = random_state * 1103515245u + 12345u;
  return random_state >> 10;
}

static u32 text_length(const char* text) {
  u32 length = 0;
  while (text[length]) ++length;
  return length;
}

static char* text_copy(char* out, const char* in) {
  char* start = out;
  while ((*out++ = *in++) != 0) {
  }
  return start;
}

static char* text_append(char* out, const char* in) {
  text_copy(out + text_length(out), in);
  return out;
}

/* Stops at the first difference or at the end of a; a shorter b differs there through its final 0.
   Bytes count as unsigned and a prefix sorts first: "ab" against "abc" gives 0 - 99. */
static int text_compare(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return (int)(u8)*a - (int)(u8)*b;
}

/* 32-bit FNV-1a: a byte is xored in before the multiplication, which wraps. */
static u32 text_hash(const char* text) {
  u32 hash = 0x811C9DC5u;
  while (*text) hash = (hash ^ (u8)*text++) * 16777619u;
  return hash;
}

/* Where needle first occurs in text, or -1. */
static s32 text_find(const char* text, const char* needle) {
  for (s32 i = 0; text[i]; ++i) {
    /* The 0 that ends text never equals a non-zero needle character, so a match running into the
       end stops there. */
    s32 k = 0;
    while (needle[k] && text[i + k] == needle[k]) ++k;
    if (!needle[k]) return i;
  }
  return -1;
}

static void text_upper(char* text) {
  for (; *text; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
  }
}

static void text_reverse(char* text) {
  u32 length = text_length(text);
  for (u32 i = 0; i < length / 2; ++i) {
    char c = text[i];
    text[i] = text[length - 1 - i];
    text[length - 1 - i] = c;
  }
}

/* Decimal text of a signed value; answers the length. */
static u32 format_decimal(char* out, s32 value) {
  char digits[12];
  u32 count = 0, length = 0;
  /* Negating as unsigned also covers the lowest value: -2147483648 gives 2147483648, which s32
     cannot hold. */
  u32 magnitude = value < 0 ? 0u - (u32)value : (u32)value;
  /* Digits come out lowest first and are reversed below. The loop runs at least once, so 0 becomes
     "0". */
  do {
    digits[count++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) out[length++] = '-';
  while (count) out[length++] = digits[--count];
  out[length] = 0;
  return length;
}

static u32 format_hex(char* out, u32 value) {
  static const char digits[] = "0123456789abcdef";
  u32 length = 0;
  out[length++] = '#';
  for (int shift = 28; shift >= 0; shift -= 4) {
    u32 digit = (value >> shift) & 15;
    /* Zeros are skipped until a digit follows the '#', but the last place is written regardless:
       0x1a0 gives "#1a0" and 0 gives "#0". */
    if (digit || length > 1 || shift == 0) out[length++] = digits[digit];
  }
  out[length] = 0;
  return length;
}

/* Parses a decimal or '#'-hex number; answers 1 when the whole token is one. */
static int parse_number(const char* text, s32* value) {
  /* Unsigned, so a number too large for 32 bits wraps instead of overflowing. *value is written
     only on success; a lone '#' or '-' is refused. */
  u32 result = 0;
  int negative = 0;
  if (*text == '#') {
    ++text;
    if (!*text) return 0;
    for (; *text; ++text) {
      u32 digit;
      if (*text >= '0' && *text <= '9') {
        digit = (u32)(*text - '0');
      } else if (*text >= 'a' && *text <= 'f') {
        digit = (u32)(*text - 'a' + 10);
      } else {
        return 0;
      }
      result = result * 16 + digit;
    }
    *value = (s32)result;
    return 1;
  }
  if (*text == '-') {
    negative = 1;
    ++text;
  }
  if (!*text) return 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return 0;
    result = result * 10 + (u32)(*text - '0');
  }
  *value = negative ? (s32)(0u - result) : (s32)result;
  return 1;
}

/* Must accept the same characters as separators[], or pieces of a generated line would run
   together into one token. */
static int is_separator(char c) { return c == ' ' || c == ',' || c == ';' || c == ':'; }

/* Splits text into tokens at separators; answers the count. */
static u32 tokenise(const char* text, char tokens[][kTokenBytes]) {
  u32 count = 0;
  while (*text && count < kTokens) {
    while (is_separator(*text)) ++text;
    if (!*text) break;
    u32 length = 0;
    while (*text && !is_separator(*text)) {
      /* A long token is cut to 31 characters, but text still moves on to the separator, so the
         rest does not become another token. */
      if (length + 1 < kTokenBytes) tokens[count][length++] = *text;
      ++text;
    }
    tokens[count][length] = 0;
    ++count;
  }
  return count;
}

static const char* const syllables[] = {"ka", "ro", "mi", "ten", "su", "lo", "va", "ne",
                                        "qui", "do", "ra", "be", "xo", "fi", "ga", "hu"};
static const char separators[] = " ,;:";

/* One to four syllables of at most three letters make 12 characters at most, which fits the
   caller's kTokenBytes. The mask of 15 relies on there being 16 syllables. */
static void make_word(char* out) {
  u32 parts = 1 + next_random() % 4;
  out[0] = 0;
  for (u32 p = 0; p < parts; ++p) text_append(out, syllables[next_random() & 15]);
}

/* Nothing here checks the room in line. Twelve pieces of at most 12 characters, with two
   separators after each, come to 168 characters and the final 0, well inside kLineBytes; redo this
   sum before raising kWordsPerLine. */
static void make_line(char* line) {
  char piece[kTokenBytes];
  line[0] = 0;
  for (u32 w = 0; w < kWordsPerLine; ++w) {
    u32 kind = next_random() % 5;
    if (kind == 0) {
      format_decimal(piece, (s32)(next_random() % 200001) - 100000);
    } else if (kind == 1) {
      format_hex(piece, next_random());
    } else {
      make_word(piece);
    }
    text_append(line, piece);
    u32 gap = 1 + next_random() % 2;
    char separator[2] = {separators[next_random() & 3], 0};
    for (u32 g = 0; g < gap; ++g) text_append(line, separator);
  }
}

static char line[kLineBytes];
static char copy[kLineBytes];
static char tokens[kTokens][kTokenBytes];
static char previous[kTokenBytes];

int main(void) {
  u32 hash = 0, numbers = 0, order = 0, found = 0, lengths = 0;
  u32 number_sum = 0;
  previous[0] = 0;
  for (u32 l = 0; l < kLines; ++l) {
    make_line(line);
    text_copy(copy, line);
    lengths += text_length(copy);
    s32 at = text_find(copy, "ten");
    /* The + 1 makes a match at the very start of the line count as well. */
    if (at >= 0) found += (u32)at + 1;
    at = text_find(copy, "#f");
    if (at >= 0) found ^= (u32)at << 8;
    u32 count = tokenise(copy, tokens);
    for (u32 t = 0; t < count; ++t) {
      char* token = tokens[t];
      s32 value;
      if (parse_number(token, &value)) {
        ++numbers;
        number_sum += (u32)value;
        char again[kTokenBytes];
        if (token[0] == '#') {
          format_hex(again, (u32)value);
        } else {
          format_decimal(again, value);
        }
        /* A number that does not format back to its own token adds above the low 16 bits. The word
           comparisons stay below that, at most 1000 * 12 * 3 = 36000, so the two do not mix. */
        if (text_compare(again, token) != 0) order += 0x10000;
      } else {
        int c = text_compare(token, previous);
        order += c < 0 ? 1 : c > 0 ? 2 : 3;
        /* Copied before the token is altered below, so the next word is compared with this one as
           it was read. previous carries over from line to line. */
        text_copy(previous, token);
        text_upper(token);
        text_reverse(token);
      }
      /* Words are hashed in their altered form, "karo" as "ORAK"; numbers as they stood in the
         line. */
      hash = (hash * 33u) ^ text_hash(token);
    }
  }
  char text[11];
  print("strings hash ");
  print(format_hex_u32(text, hash));
  print(" numbers ");
  print(format_hex_u32(text, numbers ^ number_sum));
  print(" order ");
  print(format_hex_u32(text, order));
  print(" found ");
  print(format_hex_u32(text, found ^ lengths));
  print("\n");
  return 0;
}
