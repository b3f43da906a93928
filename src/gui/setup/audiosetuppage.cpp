/*
 * Edits the sound devices, echo cancellation and the echo buffer bounds. LoadValues fills the
 * fields from the settings and the engine, Validate checks the typed bounds, and SaveValues writes
 * to the settings before passing the echo parameters to the engine. Bound is the one parser of the
 * buffer fields, so checking and saving read them alike. Loading and saving both stop early when
 * the engine has no sound endpoint.
 */
#include "gui/setup/audiosetuppage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setupdevices.h"
#include "gui/setup/setuphost.h"
#include "gui/setup/setupvalues.h"

using dialogtext::ToQt;

namespace {

// The message in Validate spells this limit out as 1000, so the two change together.
constexpr int kMaxBufferTime = 1000;

// The bound typed in the field; none when it is not a whole number from 0 to kMaxBufferTime.
std::optional<int> Bound(const QLineEdit* edit) {
  // An empty field or one with letters leaves ok false and counts as no bound. " 80 " gives 80,
  // while "1001" and "-1" are refused.
  bool ok = false;
  const int value = edit->text().trimmed().toInt(&ok);
  if (!ok || value < 0 || value > kMaxBufferTime)
    return std::nullopt;
  return value;
}

}  // namespace

CAudioSetupPage::CAudioSetupPage(SetupHost* main) : CSetupPage(main, "Audio", "Settings::Audio") {
  auto* layout = new QVBoxLayout(this);
  devicesGroup = new QGroupBox("Sound devices", this);
  auto* devicesForm = new QFormLayout(devicesGroup);
  recordLabel = new QLabel("Recording:", devicesGroup);
  recordDevice = new QComboBox(devicesGroup);
  recordDevice->setObjectName("recordDevice");
  playLabel = new QLabel("Playback:", devicesGroup);
  playDevice = new QComboBox(devicesGroup);
  playDevice->setObjectName("playDevice");
  setupdevices::Prepare(recordDevice);
  setupdevices::Prepare(playDevice);
  devicesForm->addRow(recordLabel, recordDevice);
  devicesForm->addRow(playLabel, playDevice);
  echo = new QCheckBox("Use Acoustic Echo Cancelation (AEC)", devicesGroup);
  echo->setObjectName("echo");
  devicesForm->addRow(echo);
  layout->addWidget(devicesGroup);

  auto* window = new QGroupBox("AEC Buffer (ms)", this);
  auto* windowForm = new QFormLayout(window);
  minBuffer = new QLineEdit("0", window);
  minBuffer->setObjectName("minBuffer");
  maxBuffer = new QLineEdit("0", window);
  maxBuffer->setObjectName("maxBuffer");
  windowForm->addRow(new QLabel("Min*:", window), minBuffer);
  windowForm->addRow(new QLabel("Max*:", window), maxBuffer);
  windowForm->addRow(new QLabel("* - 0 - use default values", window));
  layout->addWidget(window);
  layout->addStretch();
  MarkChangedOnEdits();
}

// The device rows are built as "Recording:" and "Playback:" but read "Microphone:" and "Speaker:",
// or their translations, once this has run.
void CAudioSetupPage::OnLanguageChanged() {
  devicesGroup->setTitle(ToQt(Translate("Sound devices")));
  recordLabel->setText(ToQt(Translate("Microphone:")));
  playLabel->setText(ToQt(Translate("Speaker:")));
  SetVisibleButtonText(echo, Translate("Use Acoustic Echo Cancelation (AEC)"));
}

void CAudioSetupPage::LoadValues() {
  EngineAccess& engine = main->Engine();
  // Emptied before the endpoint check, so that a reload without sound support leaves no stale
  // devices in the lists.
  recordDevice->clear();
  playDevice->clear();
  if (!engine.HasSoundEndPoint())
    return;
  Settings& settings = *Settings::Instance();
  const setupdevices::ListTexts texts{Translate("Default Audio Device"),
                                      Translate("Not found: {DEVICE}")};
  setupdevices::Fill(playDevice, texts, PSoundChannel::Player, settings.GetSoundPlayDevice(),
                     engine.GetPlayDevice());
  setupdevices::Fill(recordDevice, texts, PSoundChannel::Recorder, settings.GetSoundRecordDevice(),
                     engine.GetRecordDevice());
  echo->setChecked(settings.GetEchoCancelation());
  minBuffer->setText(QString::number(settings.GetMinEchoBuffer()));
  maxBuffer->setText(QString::number(settings.GetMaxEchoBuffer()));
}

std::optional<CSetupPage::Problem> CAudioSetupPage::Validate() const {
  const PString range = Translate("Please enter a number from 0 to 1000.");
  const std::optional<int> min = Bound(minBuffer);
  if (!min)
    return Problem{"Min*: " + range, minBuffer};
  const std::optional<int> max = Bound(maxBuffer);
  if (!max)
    return Problem{"Max*: " + range, maxBuffer};
  // Zero means the default and has to hold for both bounds or neither. With 0 and 160 the problem
  // points at the minimum, with 80 and 0 at the maximum: the field holding the zero is the one
  // reported.
  if ((*min == 0) != (*max == 0))
    return Problem{Translate("Set both bounds, or 0 for both."), *min == 0 ? minBuffer : maxBuffer};
  return std::nullopt;
}

// Each step stops at the first refusal and leaves the cause in reason. Steps that went through
// before it are not rolled back.
bool CAudioSetupPage::SaveValues(PString& reason) {
  EngineAccess& engine = main->Engine();
  if (!engine.HasSoundEndPoint())
    return true;
  if (!setupdevices::Save(playDevice, recordDevice, engine, reason))
    return false;
  Settings& settings = *Settings::Instance();
  if (!settings.SetEchoCancelation(echo->isChecked()))
    return setupvalues::Refused(reason, "Audio/EchoCancelation");

  // Validate has taken both bounds.
  const int min = Bound(minBuffer).value_or(0);
  // Validate lets a minimum at or above the maximum pass, and it is settled here: 200 and 150 are
  // stored as 200 and 260, 100 and 100 as 100 and 160. Two zeros skip the adjustment and stay
  // zeros.
  int max = Bound(maxBuffer).value_or(0);
  if (min != 0 && max != 0 && min >= max)
    max = min + 60;
  if (!settings.SetMinEchoBuffer(min))
    return setupvalues::Refused(reason, "Audio/MinEchoBuffer");
  if (!settings.SetMaxEchoBuffer(max))
    return setupvalues::Refused(reason, "Audio/MaxEchoBuffer");
  // Comes after every setting was accepted, and passes the adjusted maximum rather than the typed
  // one.
  engine.SetEchoCancelParams(echo->isChecked() ? 1 : 0, min, max);
  main->ReopenMixers();
  return true;
}
