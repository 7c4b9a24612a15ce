%{
// Grammar of stored schedule texts. The productions keep their historical
// order: bison resolves the conflicts of this grammar by shifting and by the
// earlier production. The grammar has 31 shift/reduce and 87 reduce/reduce
// conflicts; bison's %expect-rr works for GLR parsers only, so the build
// (check_conflicts.cmake) compares bison's report with these numbers and
// fails on any new conflict.
//
// The actions read the text of the token just shifted from the scanner
// (sch_token_text()). They can, because every rule that does so is reduced in a state whose only action
// is that reduction, which the parser takes without reading a lookahead
// (default reductions stay on).
#include <cctype>
#include <cstring>
#include <string>

#include "src/libs/schedlang/schedlang_int.h"
#include "src/libs/schedlang/sched_actions.h"
#include "utils/src/libs/msg/msg.h"

int sch_yylex(int* lval);

// The parse stack grows inside the parser's own frame, so an error that leaves
// the parse early (full validation) leaves nothing allocated behind.
#define YYSTACK_USE_ALLOCA 1
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
%}

%define api.prefix {sch_yy}
%define api.pure full
%define parse.error simple
%define parse.trace

%token SCHEDULE 257 ON 258 EXCEPT 259 FOLLOWS 260 NEEDS 261 OPENS 262 AT 263 UNTIL 264
%token PROMPT 265 I18N_PRIORITY 266 LIMIT 267 CARRYFORWARD 268 TOKEN_IN 269 ORDER 270
%token EVERY 271 CONFIRMED 272 DAY 273 DAYS 274 WEEKDAY 275 WEEKDAYS 276 WORKDAY 277
%token WORKDAYS 278 JOBFILENAME 279 STREAMLOGON 280 DESCRIPTION 281 ISUSERJOB 282
%token AUTODOCON 283 AUTODOCOFF 284 RECOVERY 285 OP 286 STOP 287 RERUN 288 NEXTJOB 289
%token AFTER 290 ABENDPROMPT 291 EVERYDAY 292 REQUEST 293 NOTEMPTY 294 HI 295 GO 296
%token END 297 DAY_OF_WEEK 298 NUMBER 299 QUOTED_STRING 300 I18N_ID 301 QUALIFIER 302
%token DATEVAL 303 SCRIPTNAME 304 DOCOMMAND 305 FILENAME 306 NETDELIM 307 INTERACTIVE 308
%token TIMEZONE 309 TZID 310 FREEDAYS 311 SA 312 SU 313 EXTRANEOUS 314 FDPREV 315
%token FDNEXT 316 FDIGNORE 317 KEYSCHED 318 KEYJOB 319 ONUNTIL 320 SUPPR 321 CONT 322
%token CANC 323 DEADLINE 324 RCCONDSUCC 325 SCH_EOF 326

%start sched_stmts

%%

/* Schedule statements */

sched_stmts
  : sched_stmt
  | sched_stmts sched_stmt
  | sched_stmts SCH_EOF                { YYACCEPT; }
  | SCH_EOF                            { YYACCEPT; }
  ;

sched_stmt
  : schedstart schedid { act_at1(); } freedays_cal on_date except_date sched_deps colon
    { act_at2(); } job_stmts schedend
  | error                              { syntax_error(msg::vortala::kScheduleStatementSyntax); }
  ;

schedstart
  : SCHEDULE                           { sch_sched_start(); }
  ;

schedend
  : SCH_EOF                            { err_sntx(msg::vortala::kMissingEnd); }
  | END                                { if (act_schedend()) YYACCEPT; }
  ;

colon
  : %empty                             { err_sntx(msg::vortala::kColonRequired); }
  | ':'
  ;

schedid
  : stdid_w_hyphen                     { act_schedid(); }
  ;

/* Names and identifiers */

save_id
  : I18N_ID                            { act_save_id(sch_token_text()); }
  ;

stdid_w_hyphen
  : error { syntax_error(msg::vortala::kNameSyntax); } '#' save_id
  | save_id { act_prefix(); } '#' save_id  { act_check_name(kNameWs); }
  | save_id                            { act_no_prefix(); act_check_name(kNameWs); }
  ;

ext_stdid_w_hyphen
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id NETDELIM                   { act_netdelim(); }
  ;

stdid8_w_cpu
  : error { syntax_error(msg::vortala::kNameSyntax); } '#' stdid16
  | save_id { act_prefix(); } '#' stdid8
  | stdid8                             { act_no_prefix(); }
  ;

stdid40_w_cpu
  : error { syntax_error(msg::vortala::kNameSyntax); } '#' stdid16
  | save_id { act_prefix(); } '#' stdid40
  | stdid40                            { act_no_prefix(); }
  ;

std_ascii_id8
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id                            { act_check_ascii_name(8); }
  ;

stdid8
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id                            { act_check_name(kName8); }
  ;

stdid16
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id                            { act_check_name(kNameWs); }
  ;

stdid31
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id                            { act_check_name(kName31); }
  ;

stdid40
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id                            { act_check_name(kNameJob); }
  ;

stdid_w_wldcrd
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id
  ;

prefid_w_cpu
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id { } '#' save_id
  | save_id
  ;

prefid
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id
  ;

/* Free days and run cycles */

freedays_cal
  : %empty
  | FREEDAYS freedays_id_stm isfree_sat_sun
  ;

freedays_id_stm
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | save_id                            { act_freedays_cal(); }
  ;

isfree_sat_sun
  : %empty
  | error                              { syntax_error(msg::vortala::kNameSyntax); }
  | SA SU                              { sch_state().last_freedays_options = kWeekendWorks; }
  | SU SA                              { sch_state().last_freedays_options = kWeekendWorks; }
  | SA                                 { sch_state().last_freedays_options = kSundayFree; }
  | SU                                 { sch_state().last_freedays_options = kSaturdayFree; }
  ;

on_date
  : error                              { syntax_error(msg::vortala::kOnDateSyntax); }
  | ON on_date_fmt                     { if (act_on_clause_end()) YYACCEPT; }
  ;

on_date_fmt
  : error                              { syntax_error(msg::vortala::kDateFormatSyntax); }
  | on_date_ft { sch_state().last_fd_rule = kFdNone; } fd_rule
  | on_date_fmt ON { } on_date_ft { sch_state().last_fd_rule = kFdNone; } fd_rule
  ;

on_date_ft
  : on_date_f                          { act_on_first_element(); }
  | on_date_ft ',' on_date_f           { act_on_next_element(); }
  ;

on_date_f
  : error                              { syntax_error(msg::vortala::kDateSyntax); }
  | DATEVAL                            { act_date_element(sch_token_text(), 1); }
  | on_day                             { act_day_element(1); }
  | calendar offset_expr               { act_calendar_element(1); }
  | REQUEST                            { act_request_element(); }
  ;

on_day
  : DAY_OF_WEEK                        { act_day_word(sch_token_text()); }
  | WEEKDAYS                           { act_day_word(sch_token_text()); }
  | WORKDAYS                           { act_day_word(sch_token_text()); }
  | EVERYDAY                           { act_day_word(sch_token_text()); }
  | FREEDAYS                           { act_day_word(sch_token_text()); }
  ;

except_date
  : %empty
  | EXCEPT except_date_fmt             { if (act_except_clause_end()) YYACCEPT; }
  ;

except_date_fmt
  : error                              { syntax_error(msg::vortala::kDateFormatSyntax); }
  | except_date_ft { sch_state().last_except_flag = 1; } fd_rule
  | except_date_fmt EXCEPT { } except_date_ft { sch_state().last_except_flag = 1; } fd_rule
  ;

except_date_ft
  : except_date_f                      { if (act_except_first_element()) YYACCEPT; }
  | except_date_ft ',' except_date_f   { act_except_next_element(); }
  ;

except_date_f
  : error                              { syntax_error(msg::vortala::kDateSyntax); }
  | DATEVAL                            { act_date_element(sch_token_text(), 0); }
  | except_day                         { act_day_element(0); }
  | calendar offset_expr               { act_calendar_element(0); }
  ;

except_day
  : DAY_OF_WEEK                        { act_day_word(sch_token_text()); }
  | WEEKDAYS                           { act_day_word(sch_token_text()); }
  | WORKDAYS                           { act_day_word(sch_token_text()); }
  | FREEDAYS                           { act_day_word(sch_token_text()); }
  ;

calendar
  : save_id                            { act_calendar_name(); }
  ;

fd_rule
  : %empty
  | FDIGNORE                           { sch_state().last_fd_rule = kFdIgnore; }
  | FDNEXT                             { sch_state().last_fd_rule = kFdNext; }
  | FDPREV                             { sch_state().last_fd_rule = kFdPrev; }
  ;

offset_expr
  : %empty
  | plus_minus error                   { syntax_error(msg::vortala::kOffsetSyntax); }
  | plus_minus NUMBER time_unit        { act_offset($1, $2, sch_token_text()); }
  ;

plus_minus
  : '+'                                { $$ = 1; }
  | '-'                                { $$ = -1; }
  ;

time_unit
  : error                              { syntax_error(msg::vortala::kTimeUnitSyntax); }
  | DAY
  | DAYS
  | WEEKDAY
  | WEEKDAYS
  | WORKDAY
  | WORKDAYS
  ;

/* Schedule keywords and schedule dependencies */

sched_deps
  : %empty
  | sched_keywords
  ;

sched_keywords
  : sched_keyword
  | sched_keywords sched_keyword
  ;

sched_keyword
  : error                              { syntax_error(msg::vortala::kKeywordUnknown); }
  | common_keyword
  | CARRYFORWARD                       { act_in_order_check(); sch_state().carryfwd_flag = 1; }
  | KEYSCHED                           { act_in_order_check(); sch_state().keysched_flag = 1; }
  | FOLLOWS sched_follow               { act_in_order_check(); }
  | TOKEN_IN ORDER                     { sch_state().in_order_flag = 1; }
  | LIMIT job_limit                    { act_in_order_check(); sch_state().job_limit = $2; }
  ;

sched_follow
  : sched_f                            { act_follows_entry(); }
  | sched_follow ',' sched_f           { act_follows_entry(); }
  ;

sched_f
  : stdid_w_hyphen { act_follow_sched(0); } s_job_suffix
  | ext_stdid_w_hyphen { act_at18(); } ext_job_suffix  { sch_state().ext_cpu = 0; }
  ;

ext_sched_f
  : stdid_w_hyphen { act_follow_sched(1); } s_job_suffix
  ;

s_job_suffix
  : %empty                             { sch_state().curr_follow_jobid[0] = '\0'; }
  | '.' jobid                          { act_follow_job(); }
  | '.' '@'                            { act_follow_all_jobs(); }
  ;

ext_job_suffix
  : QUOTED_STRING                      { act_ext_quoted(sch_token_text()); }
  | ext_sched_f                        { act_ext_sched(); }
  ;

jobid
  : stdid40_w_cpu                      { act_upshift_last_id(); }
  ;

job_limit
  : error                              { syntax_error(msg::vortala::kNumberOrTimeSyntax); }
  | NUMBER                             { if ($1 > 1024) err_sntx(msg::vortala::kLimitTooHigh); }
  ;

/* Keywords common to schedules and jobs */

common_keyword
  : NEEDS { act_in_order_check(); } ck_needs
  | OPENS { act_in_order_check(); sch_state().path_in = 2; } ck_opens
  | AT { act_in_order_check(); } ck_at    { act_add_at_time(); }
  | UNTIL { act_in_order_check(); } ck_until
  | DEADLINE { act_in_order_check(); } ck_deadline
  | I18N_PRIORITY { act_in_order_check(); } ck_priority  { act_priority($3); }
  | PROMPT { act_in_order_check(); act_prompt_start(); } ck_prompt
  ;

ck_needs
  : ck_n                               { act_dep_entry(); }
  | ck_needs ',' ck_n                  { act_dep_entry(); }
  ;

ck_n
  : num_resource resource              { sch_state().num_resource = $1; sch_state().need_slevel = 1; }
  ;

num_resource
  : %empty                             { $$ = 1; }
  | NUMBER                             { if ($1 < 1 || $1 > 32) err_sntx(msg::vortala::kNeedsOutOfRange); }
  ;

resource
  : stdid8_w_cpu                       { act_resource(); }
  ;

ck_opens
  : ck_o                               { act_dep_entry(); }
  | ck_opens ',' ck_o                  { act_dep_entry(); }
  ;

ck_o
  : ck_of qualifier                    { act_open_default_cpu(); }
  | save_id { act_open_cpu(); } '#' ck_of qualifier
  ;

ck_of
  : filename                           { act_open_file(); }
  ;

qualifier
  : %empty                             { sch_state().open_qualifier_str[0] = '\0'; }
  | QUALIFIER                          { act_qualifier(sch_token_text()); }
  ;

ck_at
  : time offset                        { act_time_fields(0, $1, $2); }
  ;

time
  : error                              { syntax_error(msg::vortala::kNumberOrTimeSyntax); }
  | NUMBER { act_time_value($1); } timezone_spec
  ;

timezone_spec
  : %empty                             { sch_state().last_timezone[0] = '\0'; }
  | TIMEZONE error                     { syntax_error(msg::vortala::kTimeZoneSyntax); }
  | TIMEZONE timezone_id               { act_timezone(); }
  ;

timezone_id
  : save_id
  | TZID
  ;

offset
  : %empty                             { $$ = 0; }
  | '+' NUMBER offset_unit             { $$ = $2; }
  ;

offset_unit
  : error                              { syntax_error(msg::vortala::kOffsetSyntax); }
  | DAY
  | DAYS
  ;

ck_until
  : time offset { act_time_fields(1, $1, $2); } on_until
  ;

on_until
  : %empty
  | ONUNTIL on_until_v
  ;

on_until_v
  : error                              { syntax_error(msg::vortala::kOnUntilActionInvalid); }
  | SUPPR                              { sch_state().on_until_opt = kOnUntilSuppr; }
  | CONT                               { sch_state().on_until_opt = kOnUntilCont; }
  | CANC                               { sch_state().on_until_opt = kOnUntilCanc; }
  ;

ck_deadline
  : time offset                        { act_time_fields(2, $1, $2); }
  ;

ck_priority
  : error                              { syntax_error(msg::vortala::kPriorityInvalid); }
  | NUMBER                             { if ($1 > 99) err_sntx(msg::vortala::kPriorityInvalid); }
  | HI                                 { $$ = kPriorityHi; }
  | GO                                 { $$ = kPriorityGo; }
  ;

ck_prompt
  : prompt_name                        { act_dep_entry(); }
  | ck_prompt_txt
  ;

prompt_name
  : stdid8                             { act_prompt_name(); }
  ;

ck_prompt_txt
  : ck_p_txt                           { act_dep_entry(); sch_state().prompt_msg[0] = '\0'; }
  | ck_prompt_txt ',' ck_p_txt         { act_dep_entry(); sch_state().prompt_msg[0] = '\0'; }
  ;

ck_p_txt
  : error                              { syntax_error(msg::vortala::kPromptTextSyntax); }
  | QUOTED_STRING                      { act_prompt_text(sch_token_text(), 0); }
  | ck_p_txt QUOTED_STRING             { act_prompt_text(sch_token_text(), 1); }
  ;

/* Job statements */

job_stmts
  : %empty
  | job_stmt
  | job_stmts job_stmt
  ;

job_stmt
  : { } stdid40_w_cpu { if (act_first_job()) YYACCEPT; } autodoc { } job_deps
  ;

autodoc
  : %empty
  | job_std_ad
  | job_userjob
  ;

job_std_ad
  : job_dtl { } job_options
  ;

job_userjob
  : job_uj_job job_uj_logon job_options
  | job_uj_logon job_uj_job job_options
  ;

job_uj_job
  : ISUSERJOB { } ujobid
  ;

job_uj_logon
  : STREAMLOGON ulogon
  ;

ujobid
  : %empty
  | '=' uid
  | uid
  ;

uid
  : stdid_w_wldcrd
  | '@'
  ;

ulogon
  : uid error                          { syntax_error(msg::vortala::kNameSyntax); }
  | uid '.' { } uid { } ulogon_group
  | uid '.' { } uid
  ;

ulogon_group
  : %empty
  | ',' uid
  ;

job_dtl
  : jobfilename posix_filename job_logon
  | jobfilename mpe_filename job_logon
  | jobfilename mpe_filename
  | SCRIPTNAME { } posix_filename job_logon
  | DOCOMMAND { } QUOTED_STRING { } job_logon
  ;

jobfilename
  : JOBFILENAME
  ;

posix_filename
  : error                              { syntax_error(msg::vortala::kFileNameSyntax); }
  | posix_f                            { sch_state().posix_path = 1; }
  ;

posix_f
  : FILENAME { act_path_start(sch_token_text()); } posix_pieces
  | QUOTED_STRING                      { act_path_quoted(sch_token_text()); }
  ;

posix_pieces
  : %empty
  | posix_piece
  | posix_pieces posix_piece
  ;

posix_piece
  : '.' FILENAME                       { act_path_piece(sch_token_text()); }
  | '.' I18N_ID                        { act_path_piece(sch_token_text()); }
  ;

mpe_filename
  : error                              { syntax_error(msg::vortala::kFileNameSyntax); }
  | stdid8 '.' { act_mpe_file(); } mpe_grp_acct
  ;

mpe_grp_acct
  : error                              { syntax_error(msg::vortala::kFileNameSyntax); }
  | stdid8 '.' { act_mpe_group(); } stdid8  { act_mpe_account(); }
  ;

filename
  : posix_filename
  | mpe_filename
  ;

job_logon
  : error                              { syntax_error(msg::vortala::kNameSyntax); }
  | STREAMLOGON logon
  ;

logon
  : std_ascii_id8 '.' { } std_ascii_id8 { } logon_group
  | posix_logon
  ;

logon_group
  : %empty
  | error                              { syntax_error(msg::vortala::kNameSyntax); }
  | ',' std_ascii_id8
  ;

posix_logon
  : full_userid
  | QUOTED_STRING
  ;

full_userid
  : stdid31
  | FILENAME
  ;

/* Job options */

job_options
  : %empty
  | job_options job_option
  | job_option
  ;

job_option
  : job_desc
  | autodoc_flag
  | recovery_option
  | password_option
  | INTERACTIVE
  | rcmapping
  ;

job_desc
  : DESCRIPTION desc
  ;

desc
  : QUOTED_STRING
  ;

autodoc_flag
  : AUTODOCON
  | AUTODOCOFF
  ;

password_option
  : OP password
  ;

password
  : std_ascii_id8
  ;

rcmapping
  : RCCONDSUCC evalexpr
  ;

evalexpr
  : error                              { syntax_error(msg::vortala::kRcExpressionInvalid); }
  | QUOTED_STRING                      { act_rc_expression(sch_token_text()); }
  ;

recovery_option
  : RECOVERY recovery_action { } recovery_specs
  ;

recovery_action
  : %empty
  | STOP
  | RERUN
  | NEXTJOB
  ;

recovery_specs
  : %empty
  | rcvry_spec_job
  | rcvry_spec_prmpt
  | rcvry_spec_job rcvry_spec_prmpt
  | rcvry_spec_prmpt rcvry_spec_job
  ;

rcvry_spec_job
  : AFTER rjname lockword
  ;

rcvry_spec_prmpt
  : ABENDPROMPT prompttext
  ;

rjname
  : jobid
  ;

lockword
  : %empty
  | '/' stdid8
  ;

prompttext
  : error                              { syntax_error(msg::vortala::kPromptTextSyntax); }
  | QUOTED_STRING
  ;

/* Job keywords and job dependencies */

job_deps
  : %empty
  | job_keywords
  ;

job_keywords
  : job_keyword
  | job_keywords job_keyword
  ;

job_keyword
  : error                              { syntax_error(msg::vortala::kKeywordUnknown); }
  | common_keyword
  | CONFIRMED
  | KEYJOB
  | EVERY { } rate
  | FOLLOWS { } job_follow
  ;

rate
  : NUMBER
  ;

job_follow
  : job_f                              { act_dep_entry(); }
  | job_follow ',' job_f               { act_dep_entry(); }
  ;

job_f
  : prefid_w_cpu { } j_job_suffix
  | ext_stdid_w_hyphen { } ext_job_suffix
  | prefid
  ;

j_job_suffix
  : '.' error                          { syntax_error(msg::vortala::kNameSyntax); }
  | '.' save_id
  | '.' '@'
  ;

%%
