#pragma once
// The user-facing side of a stage: modal messages and yes/no questions.
// Core code reports through this interface only; the desktop host, the
// command-line tool and the tests each provide their own implementation.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace fallowmere {

class Ui {
 public:
  virtual ~Ui() = default;
  // A modal message with one OK button; an empty title means the default one.
  virtual void message(const std::string& text, const std::string& title = {}) = 0;
  // A question with Yes and No buttons; true for Yes.
  virtual bool askYesNo(const std::string& text, const std::string& title = {}) = 0;
};

// The command-line host: every message is one line on stderr (stdout is kept
// for results). Questions cannot be asked, so they take the answer chosen on
// the command line, which is stated beside the question.
class ConsoleUi : public Ui {
 public:
  explicit ConsoleUi(bool defaultAnswer = false) : defaultAnswer_(defaultAnswer) {}
  void message(const std::string& text, const std::string& title = {}) override;
  bool askYesNo(const std::string& text, const std::string& title = {}) override;
  std::size_t messageCount() const { return count_; }

 private:
  bool defaultAnswer_;
  std::size_t count_ = 0;
  std::mutex mutex_;
};

// For tests: captures every text in order and answers questions from a script.
class RecordingUi : public Ui {
 public:
  struct Entry {
    enum class Kind { Message, Question } kind;
    std::string text;
    std::string title;
  };

  void message(const std::string& text, const std::string& title = {}) override;
  // Answers the next scripted reply; an unscripted question is answered No.
  bool askYesNo(const std::string& text, const std::string& title = {}) override;

  void scriptAnswers(std::initializer_list<bool> answers) { answers_.insert(answers_.end(), answers); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> messages() const;  // texts of the messages only, in order
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
  std::deque<bool> answers_;
  std::mutex mutex_;
};

}  // namespace fallowmere
