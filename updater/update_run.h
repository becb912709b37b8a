// The state of one update run, shared by the run itself and the flash-update stage.
#pragma once

struct FIS_DIR_ENTRY;

// What one update run carries from step to step: its one result code and stage letter, the directory
// to return to, and the FIS directory read by the flash-update stage.
struct UPDT_RUN {
    int isSmallUpdate = 0;        // -r
    int bootPartitionsExist = 0;  // the answer kept at start-up
    int result = 0;
    char stage = 'A';
    int dirFd = -1;                     // the remembered directory, opened on "."
    FIS_DIR_ENTRY *pRecords = nullptr;  // heap block, released in the cleanup
    int recordCount = 0;
    int flashSkipped = 0;  // "noflashupdate": no rollback

    void Fail(int code, char letter)
    {
        result = code;
        stage = letter;
    }
};
