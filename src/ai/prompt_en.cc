/*
 * Holds the English wording of the caption prompts as one constant table, which promptTexts
 * selects for "en". The functions in prompts.cc join its fragments with line breaks and fill each
 * %s by position, so the number and order of placeholders here must match their sprintf calls.
 * Photo and document fragments ask for the same JSON object, with the keys "caption" and "tags".
 */
#include "ai/prompts.h"

namespace th {

// Designated initialisers must follow the order of the fields in PromptTexts. A field left out
// would be a null pointer, which the string joins cannot take. Neighbouring literals are joined
// without a separator, so each piece needs its own space at the break.
const PromptTexts kPromptEn = {
    .photoRole = "You organise a family photo library. Look at the image and write in English.",
    .photoCaption =
        "Reply with one JSON object {\"caption\": ..., \"tags\": [...]} and nothing else.\n"
        "\"caption\": one sentence of 8 to 25 words naming the kinds of people (for example a child, an older "
        "man, a group of friends), the main objects, the scene, the activity and any visible text.",
    .photoTags =
        "\"tags\": 6 to 12 search keywords. Start with broad categories such as food, drink, dessert, animal, pet, "
        "people, child, landscape, beach, mountain, building, indoor, vehicle, plant, flower, sport, festival, "
        "document, receipt, screenshot; then add specific objects or places. Write every keyword in each of these "
        "languages: %s.",
    .noIdentity =
        "Never guess anyone's real identity and never name a person: describe people only by kind (a woman, a boy, "
        "a baby).",
    .videoWord = "Video: ",
    .oneFrame = "The image is one frame of a video, not the whole video. Start the caption with \"%s\".",
    .manyFrames =
        "The following %s images are frames taken evenly and in order from one video of about %s min %s s. Treat "
        "them as one video and describe the whole video: the scene, the kinds of people, the activity and how it "
        "changes. Start the caption with \"%s\".",
    .docRole =
        "You organise a family's files. What follows is the beginning of the document \"%s\". Write in English and "
        "reply with one JSON object {\"caption\": ..., \"tags\": [...]} and nothing else.",
    .docCaption =
        "\"caption\": one or two sentences of 15 to 40 words saying what kind of document it is (contract, invoice, "
        "receipt, report, meeting notes, résumé, manual, letter, form, spreadsheet, slides and the like), what it "
        "is about, and key facts such as the other party, the date, the amount or the deadline when the text "
        "states them.",
    .docTags =
        "\"tags\": 6 to 12 search keywords: the document type first, then the topics, organisations, places and "
        "products named in it. Write every keyword in each of these languages: %s.",
    .docClosing =
        "Use only what the text says, and never repeat personal ID numbers, account numbers or passwords.",
};

}  // namespace th
