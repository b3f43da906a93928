/*
 * Turns the sound drivers' device names into entries of a drop-down, and the selected entry back
 * into a name to store and a device to use. Fill and Chosen share one layout: entry 0 is the
 * default, ordinary entries are named by their text, and a missing device carries its real name as
 * item data. Save goes through Chosen for both lists, so a change to that layout must be made in
 * Fill and Chosen together.
 */
#include "gui/setup/setupdevices.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QScrollBar>

#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setupvalues.h"

namespace setupdevices {

namespace {

// The role that holds the stored name of the entry of a device not found.
constexpr int kStoredNameRole = Qt::UserRole;

}  // namespace

void Prepare(QComboBox* list) {
  list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  list->setMinimumContentsLength(24);
  QObject::connect(list, &QComboBox::currentTextChanged, list, [list](const QString& text) {
    list->setToolTip(dialogtext::PlainToolTip(text, true));
  });
}

void Fill(QComboBox* list, const ListTexts& texts, PSoundChannel::Directions dir,
          const PString& stored, const PString& current) {
  list->clear();
  list->addItem(dialogtext::ToQt(texts.defaultDevice));
  for (const PString& name : PSoundChannel::GetDeviceNames(dir))
    list->addItem(dialogtext::ToQt(name));
  int index = 0;
  // When the engine uses another device than the stored one, index stays 0 and the default entry
  // is selected.
  if (stored == current) {
    QStringList entries;
    for (int i = 0; i < list->count(); ++i)
      entries << list->itemText(i);
    index = setupvalues::FindDeviceEntry(entries, stored);
    if (index < 0) {
      PString text = texts.notFound;
      text.Replace("{DEVICE}", stored, TRUE);
      // The second argument goes into the item's user-role data. The visible text includes the
      // translated mark and could not be stored as a device name.
      list->addItem(dialogtext::ToQt(text), dialogtext::ToQt(stored));
      index = list->count() - 1;
    }
  }
  list->setCurrentIndex(index);
  // The drop-down shows every name whole, however narrow the list itself is.
  QAbstractItemView* view = list->view();
  view->setMinimumWidth(view->sizeHintForColumn(0) + 2 * view->frameWidth() +
                        view->verticalScrollBar()->sizeHint().width());
}

std::optional<Choice> Chosen(const QComboBox* list, PSoundChannel::Directions dir) {
  const int index = list->currentIndex();
  if (index < 0)
    return std::nullopt;
  // The two halves differ here alone: the empty name is stored, while the engine gets the device
  // that is the system's default at this moment.
  if (index == 0)
    return Choice{PString(), PSoundChannel::GetDefaultDevice(dir)};
  // Ordinary entries were added without data, so their variant is invalid and the text itself is
  // the name.
  const QVariant notFound = list->itemData(index, kStoredNameRole);
  const PString name =
      dialogtext::FromQt(notFound.isValid() ? notFound.toString() : list->itemText(index));
  return Choice{name, name};
}

bool Save(const QComboBox* playList, const QComboBox* recordList, EngineAccess& engine,
          PString& reason) {
  if (!engine.HasSoundEndPoint())
    return true;
  Settings& settings = *Settings::Instance();
  if (auto play = Chosen(playList, PSoundChannel::Player)) {
    if (!settings.SetSoundPlayDevice(play->stored))
      return setupvalues::Refused(reason, "Audio/SoundPlayDevice");
    engine.SetPlayDevice(play->device);
  }
  if (auto record = Chosen(recordList, PSoundChannel::Recorder)) {
    if (!settings.SetSoundRecordDevice(record->stored))
      return setupvalues::Refused(reason, "Audio/SoundRecordDevice");
    engine.SetRecordDevice(record->device);
  }
  return true;
}

}  // namespace setupdevices
