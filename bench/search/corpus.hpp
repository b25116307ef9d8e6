#pragma once
// The search benchmark's corpus, shared by the benchmarks that need a store of generated mail:
// every message rebuilt from its number and one fixed seed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace taveno::bench {

// The corpus. Every message is rebuilt from its number alone, so both sides get the same mail
// without holding the whole corpus in memory.

inline constexpr std::uint64_t kSeed = 0x5eed'7a7e'2026ULL;
inline constexpr std::int64_t kNow = 1'796'083'200;  // 2026-12-01 00:00 UTC: the corpus's "today"
inline constexpr std::int64_t kSpan = 3LL * 365 * 86'400;
inline constexpr const char* kMe = "me@bench.example";

// Planted terms; their letters keep them apart from the generated words, which are all
// consonant-vowel syllables.
inline constexpr const char* kRareWord = "quixotry";     // about 20 messages
inline constexpr const char* kCommonWord = "update";     // about 80 % of messages
inline constexpr const char* kPhrase = "budget review";  // the phrase, plus its words apart

class Vocabulary {
 public:
  Vocabulary() {
    std::mt19937_64 rng(kSeed);
    const char* consonants = "bdfgklmnprstv";
    const char* vowels = "aeiou";
    std::uniform_int_distribution<int> c(0, 12), v(0, 4);
    while (words_.size() < 8000) {
      std::string w;
      for (int s = 0; s < 3; ++s) {
        w += consonants[c(rng)];
        w += vowels[v(rng)];
      }
      if (std::find(words_.begin(), words_.end(), w) == words_.end()) words_.push_back(w);
    }
    // Zipf-like use: word k is drawn with weight 1/(k+1).
    double sum = 0;
    for (std::size_t k = 0; k < words_.size(); ++k) cdf_.push_back(sum += 1.0 / static_cast<double>(k + 1));
    for (double& x : cdf_) x /= sum;
  }
  const std::string& draw(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()), words_.size() - 1)];
  }
  const std::string& at(std::size_t rank) const { return words_.at(rank); }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

struct Mail {
  std::int64_t id = 0;
  bool sent = false;
  bool seen = false;
  bool html_only = false;
  std::int64_t date = 0;
  std::string subject, from_name, from_addr, to, message_id, in_reply_to, thread_key, text, html;
};

inline std::string person(const Vocabulary& v, std::uint64_t k, std::string* addr) {
  std::mt19937_64 rng(kSeed ^ (k * 0x9e37'79b9'7f4a'7c15ULL));
  std::string first = v.at(1000 + rng() % 3000), last = v.at(1000 + rng() % 3000);
  *addr = first + "." + last + "@" + v.at(4000 + k % 40) + ".example";
  first[0] = static_cast<char>(first[0] - 'a' + 'A');
  last[0] = static_cast<char>(last[0] - 'a' + 'A');
  return first + " " + last;
}

inline Mail make_mail(const Vocabulary& v, std::int64_t id, std::int64_t total) {
  std::mt19937_64 rng(kSeed + static_cast<std::uint64_t>(id) * 0x2545'f491'4f6c'dd1dULL);
  std::uniform_real_distribution<double> u(0, 1);
  Mail m;
  m.id = id;
  m.sent = u(rng) < 0.2;
  m.seen = m.sent || u(rng) < 0.7;
  m.html_only = u(rng) < 0.1;
  // Ids rise with the date, as mail arrives, with some jitter.
  m.date = kNow - kSpan + kSpan * id / (total + 1) - static_cast<std::int64_t>(rng() % 7200);
  m.message_id = "b" + std::to_string(id) + "@bench.example";
  // About a third answer one of the previous 200 messages and join its thread.
  std::int64_t root = id;
  if (id > 1 && u(rng) < 0.35) {
    std::int64_t parent = std::max<std::int64_t>(1, id - 1 - static_cast<std::int64_t>(rng() % 200));
    m.in_reply_to = "b" + std::to_string(parent) + "@bench.example";
    root = parent - parent % 7;  // a cheap stand-in for the parent's thread root
  }
  m.thread_key = "b" + std::to_string(root) + "@bench.example";

  std::string other_addr;
  std::string other = person(v, rng() % 500, &other_addr);
  if (m.sent) {
    m.from_name = "Me Myself";
    m.from_addr = kMe;
    m.to = other + " <" + other_addr + ">";
  } else {
    m.from_name = other;
    m.from_addr = other_addr;
    m.to = std::string("Me Myself <") + kMe + ">";
  }

  int subject_words = 3 + static_cast<int>(rng() % 4);
  if (!m.in_reply_to.empty()) m.subject = "Re: ";
  for (int i = 0; i < subject_words; ++i) m.subject += (i ? " " : "") + v.draw(rng);

  // About 4 KiB of text in lines of about 72 characters.
  const std::size_t length = 3800 + rng() % 600;
  const bool common = u(rng) < 0.8;
  const bool rare = id % std::max<std::int64_t>(1, total / 20) == 7;
  const double p = u(rng);
  const bool phrase = p < 0.005;
  const bool apart = p >= 0.005 && p < 0.008;  // both words, never side by side
  const bool budget_only = p >= 0.008 && p < 0.028;
  const bool review_only = p >= 0.028 && p < 0.048;
  std::vector<std::string> planted;
  if (common) planted.emplace_back(kCommonWord);
  if (rare) planted.emplace_back(kRareWord);
  if (phrase) planted.emplace_back(kPhrase);
  if (apart || budget_only) planted.emplace_back("budget");
  if (apart || review_only) planted.emplace_back("review");
  std::size_t line = 0;
  std::size_t next_plant = 0;
  while (m.text.size() < length) {
    std::string w;
    if (next_plant < planted.size() && m.text.size() > 600 * (next_plant + 1)) {
      w = planted[next_plant++];
    } else {
      w = v.draw(rng);
    }
    if (line + w.size() + 1 > 72) {
      m.text += '\n';
      line = 0;
    } else if (line) {
      m.text += ' ';
      ++line;
    }
    m.text += w;
    line += w.size();
  }
  for (; next_plant < planted.size(); ++next_plant) m.text += "\n" + planted[next_plant];
  m.text += '\n';
  if (m.html_only) {
    m.html = "<html><body><p>";
    for (char c : m.text) {
      if (c == '\n')
        m.html += "</p>\n<p>";
      else
        m.html += c;
    }
    m.html += "</p></body></html>\n";
  }
  return m;
}

inline std::string snippet_of(const std::string& text) {
  std::string s = text.substr(0, 200);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// The corpus as rows of account 1's INBOX and SENT, in one transaction, straight on `conn` (the
// caller holds the store lock or runs before the store is shared).
inline void write_corpus(db::Connection& conn, const Vocabulary& v, int total) {
  {
    conn.exec("INSERT INTO accounts (id, name, email) VALUES (1, 'Me Myself', '" + std::string(kMe) + "')");
    db::Transaction tx(conn);
    db::Statement ins = conn.prepare(
        "INSERT INTO messages (id, account_id, folder, uid, message_id, subject, from_name, from_addr, "
        "to_addrs, cc, date_ts, body_text, body_html, snippet, seen, thread_key, in_reply_to) VALUES "
        "(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '', ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    for (std::int64_t id = 1; id <= total; ++id) {
      Mail m = make_mail(v, id, total);
      ins.reset();
      std::optional<std::string> html, reply;
      if (m.html_only) html = m.html;
      if (!m.in_reply_to.empty()) reply = "<" + m.in_reply_to + ">";
      ins.bind_all(id, std::string(m.sent ? "SENT" : "INBOX"), id, "<" + m.message_id + ">", m.subject,
                   m.from_name, m.from_addr, m.to, m.date, m.text, html, snippet_of(m.text),
                   std::int64_t{m.seen ? 1 : 0}, m.thread_key, reply);
      ins.run();
    }
    tx.commit();
  }
}

}  // namespace taveno::bench
