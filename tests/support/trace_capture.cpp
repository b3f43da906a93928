#include "support/trace_capture.h"

#include <utility>

#include "ptlib/ptrace.h"

namespace talvox::test {

TraceCapture::TraceCapture(unsigned level)
    : previousLevel(PTrace::GetLevel()), previousOptions(PTrace::GetOptions()) {
  PTrace::SetStream(&stream, false);
  PTrace::ClearOptions(~0u);
  PTrace::SetLevel(level);
}

TraceCapture::~TraceCapture() {
  Stop();
}

void TraceCapture::Stop() {
  if (!capturing)
    return;
  capturing = false;
  // SetStream writes what was queued first, so the text is complete after this.
  PTrace::SetStream(nullptr);
  if (lineTrigger)
    PTrace::SetLineHook(nullptr);
  PTrace::SetLevel(previousLevel);
  PTrace::SetOptions(previousOptions);
}

std::string TraceCapture::Text() const {
  if (capturing)
    PTrace::Flush();
  return sink->Text();
}

std::string TraceCapture::Sink::Text() const {
  std::lock_guard<std::mutex> lock(mutex);
  return text;
}

void TraceCapture::OnLine(const std::string& what, std::function<void()> action) {
  if (!lineTrigger) {
    lineTrigger = std::make_shared<LineTrigger>();
    PTrace::SetLineHook([trigger = lineTrigger](const std::string& line) {
      std::function<void()> run;
      {
        std::lock_guard<std::mutex> lock(trigger->mutex);
        if (trigger->action && line.find(trigger->what) != std::string::npos)
          run = std::exchange(trigger->action, nullptr);
      }
      if (run)
        run();
    });
  }
  std::lock_guard<std::mutex> lock(lineTrigger->mutex);
  lineTrigger->what = what;
  lineTrigger->action = std::move(action);
}

void TraceCapture::OnWritten(const std::string& what, std::function<void()> action) {
  sink->SetTrigger(what, std::move(action));
}

void TraceCapture::Sink::SetTrigger(const std::string& what, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex);
  triggerText = what;
  trigger = std::move(action);
  triggerFrom = text.size();  // only lines written from now on
}

std::function<void()> TraceCapture::Sink::TakeTriggered() {
  if (!trigger || text.find(triggerText, triggerFrom) == std::string::npos)
    return nullptr;
  return std::exchange(trigger, nullptr);
}

TraceCapture::Sink::int_type TraceCapture::Sink::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof()))
    return traits_type::not_eof(ch);
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex);
    text.push_back(traits_type::to_char_type(ch));
    action = TakeTriggered();
  }
  if (action)
    action();
  return ch;
}

std::streamsize TraceCapture::Sink::xsputn(const char* s, std::streamsize n) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(mutex);
    text.append(s, static_cast<size_t>(n));
    action = TakeTriggered();
  }
  if (action)
    action();
  return n;
}

size_t TraceCapture::Count(const std::string& what) const {
  const std::string text = Text();
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace talvox::test
