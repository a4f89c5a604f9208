/*
 * Sorting and searching over records: a merge sort and a quicksort that
 * compare through function pointers, binary searches over the sorted
 * records, and a chained hash table of records with insertions, look-ups and
 * removals. It prints one checksum line and exits. The same source builds as
 * a host program (guest_sortsearch_native); both print the same line.
 */
#ifdef FARROW_GUEST
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include "../../include/host_twin.h"
#endif

enum { kRecords = 1024, kRounds = 4, kSearches = 4096, kBuckets = 256, kTableRounds = 6 };

typedef struct Record {
  u32 key;
  u32 id;
  s32 score;
  char tag[8];
} Record;

typedef int (*Compare)(const Record* a, const Record* b);

static Record records[kRecords];
static Record scratch[kRecords];
static u32 random_state = 7;

static u32 next_random(void) {
  /* Unsigned arithmetic wraps at 32 bits, so guest and host draw the same sequence; the shift
     drops the low bits, the least random ones of such a generator. */
  random_state = random_state * 1664525u + 1013904223u;
  return random_state >> 7;
}

static void make_records(void) {
  for (u32 i = 0; i < kRecords; ++i) {
    Record* r = &records[i];
    r->key = next_random() & 0x3FFFF;
    r->id = i;
    r->score = (s32)(next_random() % 2001) - 1000;
    for (u32 k = 0; k < 7; ++k) r->tag[k] = (char)('a' + next_random() % 26);
    r->tag[7] = 0;
  }
}

/* Equal keys fall back to the unique id, so two different records never compare equal. That leaves
   one possible sorted order, which the unstable quicksort and the merge sort must both reach. */
static int by_key(const Record* a, const Record* b) {
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  return a->id < b->id ? -1 : a->id > b->id;
}

static int by_score(const Record* a, const Record* b) {
  if (a->score != b->score) return a->score > b->score ? -1 : 1;
  return a->id < b->id ? -1 : a->id > b->id;
}

static int by_tag(const Record* a, const Record* b) {
  for (u32 k = 0; k < 8; ++k) {
    if (a->tag[k] != b->tag[k]) return (u8)a->tag[k] < (u8)b->tag[k] ? -1 : 1;
    if (a->tag[k] == 0) break;
  }
  return a->id < b->id ? -1 : a->id > b->id;
}

/* One temp buffer of count records serves the whole recursion, because a half no longer needs it
   once its call returns. On a tie the left record is taken, which keeps the sort stable. */
static void merge_sort(Record* items, Record* temp, u32 count, Compare compare) {
  if (count < 2) return;
  u32 half = count / 2;
  merge_sort(items, temp, half, compare);
  merge_sort(items + half, temp, count - half, compare);
  u32 i = 0, j = half, k = 0;
  while (i < half && j < count) temp[k++] = compare(&items[j], &items[i]) < 0 ? items[j++] : items[i++];
  while (i < half) temp[k++] = items[i++];
  while (j < count) temp[k++] = items[j++];
  for (k = 0; k < count; ++k) items[k] = temp[k];
}

static void swap_records(Record* a, Record* b) {
  Record t = *a;
  *a = *b;
  *b = t;
}

static void insertion_sort(Record* items, s32 count, Compare compare) {
  for (s32 i = 1; i < count; ++i) {
    Record item = items[i];
    s32 j = i - 1;
    while (j >= 0 && compare(&item, &items[j]) < 0) {
      items[j + 1] = items[j];
      --j;
    }
    items[j + 1] = item;
  }
}

/* Partitions until 12 or fewer records remain, then leaves them to the insertion sort. Recursing
   into at most half of the range bounds the depth: from 1024 records the nested calls get at most
   512, 256, 128, 64, 32, 16 and 8. */
static void quick_sort(Record* items, s32 count, Compare compare) {
  while (count > 12) {
    s32 middle = count / 2, last = count - 1;
    if (compare(&items[middle], &items[0]) < 0) swap_records(&items[middle], &items[0]);
    if (compare(&items[last], &items[0]) < 0) swap_records(&items[last], &items[0]);
    if (compare(&items[last], &items[middle]) < 0) swap_records(&items[last], &items[middle]);
    /* The three swaps leave items[0] <= pivot <= items[last], so both scans stop inside the array
       without a bounds check. The pivot is copied because a later swap can move it out of the
       middle slot. */
    Record pivot = items[middle];
    s32 i = 0, j = last;
    for (;;) {
      while (compare(&items[i], &pivot) < 0) ++i;
      while (compare(&pivot, &items[j]) < 0) --j;
      /* Here items 0 to j are no greater than the pivot and those from j + 1 on no smaller.
         Neither part is empty, so the range shrinks with each partition. */
      if (i >= j) break;
      swap_records(&items[i], &items[j]);
      ++i;
      --j;
    }
    /* The smaller side recursively, the larger one in this loop. */
    if (j + 1 < count - j - 1) {
      quick_sort(items, j + 1, compare);
      items += j + 1;
      count -= j + 1;
    } else {
      quick_sort(items + j + 1, count - j - 1, compare);
      count = j + 1;
    }
  }
  insertion_sort(items, count, compare);
}

static u32 order_sum(const Record* items) {
  u32 sum = 0;
  for (u32 i = 0; i < kRecords; ++i) sum = sum * 31u + items[i].id;
  return sum;
}

static int sorted(const Record* items, Compare compare) {
  for (u32 i = 1; i < kRecords; ++i) {
    if (compare(&items[i - 1], &items[i]) > 0) return 0;
  }
  return 1;
}

/* The first record whose key is at least key, in records sorted by key. */
static u32 lower_bound(const Record* items, u32 count, u32 key) {
  u32 low = 0, high = count;
  /* Records before low have smaller keys, those from high on do not. With keys 2, 5, 5, 9 and key
     5, high goes 4, 2, 1 and low then becomes 1, the first 5. A key above 9 gives 4, the count,
     which callers must test before reading. */
  while (low < high) {
    u32 middle = (low + high) / 2;
    if (items[middle].key < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

static u32 sort_part(void) {
  static const Compare compares[] = {by_key, by_score, by_tag};
  u32 result = 0;
  for (u32 round = 0; round < kRounds; ++round) {
    make_records();
    for (u32 c = 0; c < 3; ++c) {
      /* The rotation changes which comparison reaches the merge sort: score in round 0, tag in
         round 1, key in round 2, score again in round 3. */
      Compare compare = compares[(c + round) % 3];
      if (c == 1) {
        merge_sort(records, scratch, kRecords, compare);
      } else {
        quick_sort(records, kRecords, compare);
      }
      result = result * 7u + order_sum(records) + (u32)sorted(records, compare);
    }
    /* The binary search needs key order, and the sort just before this ended in it in round 1
       only. */
    quick_sort(records, kRecords, by_key);
    for (u32 s = 0; s < kSearches; ++s) {
      u32 key = next_random() & 0x3FFFF;
      u32 at = lower_bound(records, kRecords, key);
      if (at < kRecords && records[at].key == key) result += 1000u + records[at].id;
      result ^= at << (s & 15);
    }
  }
  return result;
}

/* ---- A hash table of records, chained through indices ---- */

typedef struct Entry {
  Record record;
  /* An index into entries, or -1 at the end. An entry is either in a bucket's chain or in the free
     list, so one field serves both. */
  s32 next;
} Entry;

static Entry entries[kRecords];
static s32 buckets[kBuckets];
static s32 free_list;

/* The top 8 bits of the wrapped product pick bucket 0 to 255, so the shift must change with
   kBuckets. Key 1 gives 0x9E3779B1 and thus bucket 158. */
static u32 bucket_of(u32 key) { return (key * 2654435761u) >> 24; }

static void table_clear(void) {
  for (u32 b = 0; b < kBuckets; ++b) buckets[b] = -1;
  for (u32 i = 0; i < kRecords; ++i) entries[i].next = i + 1 < kRecords ? (s32)(i + 1) : -1;
  free_list = 0;
}

static Record* table_find(u32 key) {
  for (s32 at = buckets[bucket_of(key)]; at >= 0; at = entries[at].next) {
    if (entries[at].record.key == key) return &entries[at].record;
  }
  return 0;
}

/* Answers 1 only when a new entry was linked. A known key adds its score to the stored record,
   which keeps its id; a full table drops the record. */
static int table_insert(const Record* record) {
  Record* existing = table_find(record->key);
  if (existing) {
    existing->score += record->score;
    return 0;
  }
  if (free_list < 0) return 0;
  s32 at = free_list;
  free_list = entries[at].next;
  entries[at].record = *record;
  u32 b = bucket_of(record->key);
  entries[at].next = buckets[b];
  buckets[b] = at;
  return 1;
}

static int table_remove(u32 key) {
  /* link points at the index leading to the current entry, in the bucket or in the previous
     entry's next, so the head of a chain is unlinked like any other entry. */
  s32* link = &buckets[bucket_of(key)];
  while (*link >= 0) {
    s32 at = *link;
    if (entries[at].record.key == key) {
      *link = entries[at].next;
      entries[at].next = free_list;
      free_list = at;
      return 1;
    }
    link = &entries[at].next;
  }
  return 0;
}

static u32 table_part(void) {
  u32 result = 0;
  for (u32 round = 0; round < kTableRounds; ++round) {
    make_records();
    table_clear();
    for (u32 i = 0; i < kRecords; ++i) {
      records[i].key &= 0x7FF;
      result += (u32)table_insert(&records[i]);
    }
    for (u32 s = 0; s < kSearches; ++s) {
      u32 key = next_random() & 0x7FF;
      const Record* found = table_find(key);
      if (found) result = result * 3u + found->id + (u32)found->score;
      /* Removal comes after found was read; later searches for that key in this round then miss. */
      if ((s & 3) == 0) result += (u32)table_remove(key) << 4;
    }
  }
  return result;
}

int main(void) {
  /* Both parts draw from one random_state, so swapping them would change both checksums. */
  u32 sorting = sort_part();
  u32 table = table_part();
  char text[11];
  print("sortsearch sort ");
  print(format_hex_u32(text, sorting));
  print(" table ");
  print(format_hex_u32(text, table));
  print("\n");
  return 0;
}
