// A responder for tests: installed for its lifetime, it records every message box and
// file dialog the code under test would have shown, answers boxes with IDOK and file
// dialogs from a queue of answers (a path, or "cancel"; an empty queue cancels).
//
//   RecordingResponder responder;
//   responder.QueueFile("/tmp/logic.QVGR0210");
//   ... click Load File ...
//   EXPECT_EQ(responder.fileDialogs.at(0).defaultExtension, "QVGR0210");
//   EXPECT_EQ(responder.LastText(), " PROGRAM SUCCESS ");
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/responder.h"

namespace ui {

class RecordingResponder : public Responder {
 public:
  RecordingResponder() : m_pPrevious(SetResponder(this)) {}
  ~RecordingResponder() override { SetResponder(m_pPrevious); }
  RecordingResponder(const RecordingResponder&) = delete;
  RecordingResponder& operator=(const RecordingResponder&) = delete;

  // The next file dialog chooses this path.
  void QueueFile(std::string path) { fileAnswers.emplace_back(std::move(path)); }
  // The next file dialog is cancelled.
  void QueueCancel() { fileAnswers.emplace_back(std::nullopt); }

  int OnMessageBox(const MessageBoxCall& call) override {
    messageBoxes.push_back(call);
    if (onMessageBox) onMessageBox(call);
    return IDOK;
  }

  std::optional<std::string> OnFileDialog(const FileDialogCall& call) override {
    fileDialogs.push_back(call);
    if (onFileDialog) onFileDialog(call);
    if (fileAnswers.empty()) return std::nullopt;
    std::optional<std::string> answer = std::move(fileAnswers.front());
    fileAnswers.pop_front();
    if (answer && *answer == "cancel") return std::nullopt;
    return answer;
  }

  // The text of the last message box, or "" when none was shown.
  std::string LastText() const {
    return messageBoxes.empty() ? std::string() : messageBoxes.back().text;
  }
  // The texts of all message boxes, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const MessageBoxCall& call : messageBoxes) texts.push_back(call.text);
    return texts;
  }
  void Clear() {
    messageBoxes.clear();
    fileDialogs.clear();
    fileAnswers.clear();
  }

  std::vector<MessageBoxCall> messageBoxes;
  std::vector<FileDialogCall> fileDialogs;
  std::deque<std::optional<std::string>> fileAnswers;
  // Called with each box or dialog as it comes, while the code under test waits for
  // the answer: the place to look at the window as it stands at that moment.
  std::function<void(const MessageBoxCall&)> onMessageBox;
  std::function<void(const FileDialogCall&)> onFileDialog;

 private:
  Responder* m_pPrevious;
};

}  // namespace ui
