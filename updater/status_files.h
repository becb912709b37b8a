// The three files through which an update reports: the progress line, the message for the user and
// the dated update log.
#pragma once

inline constexpr const char *UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char *UPDT_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char *UPDT_MESSAGE_KEY = "extramsg";
// The message file's line: the value stands in double quotes.
inline constexpr const char *UPDT_MESSAGE_FORMAT = "%s=\"%s\"\n";
inline constexpr const char *UPDT_UPDATE_LOG = "/var/log/kestupdate.log";

// Writes text over the start of the file at path under an exclusive flock, without truncating it.
// wait != 0 allows a short series of lock retries. 0 written, -1 cannot open or create, -2 lock not
// obtained, -3 write failed.
int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait);
// Writes the progress line of a stage letter and a value (capped at 100).
int UPDTSetProgress(char stage, int value);
// Writes key="value" over the start of the message file.
int UPDTSetMessage(const char *szKey, const char *szValue);
// Adds a sentence to what this run tells the user in the message file: its "extramsg" holds every
// sentence added so far in this run, in order, so that a later one does not hide an earlier one.
void UPDTAddMessage(const char *szSentence);
// Appends a dated line to the update log; a null message writes nothing.
void UPDTLogUpdate(const char *szMessage);
